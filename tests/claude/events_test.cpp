// Claude Code's output messages turned into session events, one message at a
// time, and the classifier of failures.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "claude/stream.hpp"

namespace corvex::claude_stream {
namespace {

namespace ev = agents::ev;
using Events = std::vector<agents::AgentEvent>;
using Tools = std::map<std::string, std::string>;

// tools maps the id of each started tool to its name and is carried from message to message by the
// caller. "anthropic" is the provider name that must come back in Access and Limit events.
Events of(const std::string& line, Tools& tools) { return events_of(Json::parse(line), tools, "anthropic"); }

// For messages that stand alone: the map is thrown away, so no tool counts as started.
Events of(const std::string& line) {
    Tools tools;
    return of(line, tools);
}

// n counts repetitions, not bytes; the two differ once s holds more than one byte.
std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

// Tool results arrive inside "user" messages. A success leaves "is_error" out instead of setting
// it to false.
std::string tool_result(const std::string& id, const Json& content, bool error = false) {
    Json block = {{"type", "tool_result"}, {"tool_use_id", id}, {"content", content}};
    if (error) block["is_error"] = true;
    return Json{{"type", "user"}, {"message", {{"content", Json::array({block})}}}}.dump();
}

TEST(StreamEvents, MessagesBecomeEvents) {
    struct Case {
        const char* what;
        std::string line;
        Events expected;
    };
    // Missing fields of a plan entry become empty strings, so the entry itself is kept. An
    // assistant message with an error turns its text into the message of that error and gives no
    // Message event; without text, the error code itself is shown. A reset time must be a whole
    // number: 1.5 is left out of the text, while 0 and negative values are dates like others. A
    // rate limit event without info has no status, so nothing is told.
    const Case cases[] = {
        {"init with a mode", R"({"type":"system","subtype":"init","permissionMode":"plan","session_id":"s"})",
         {ev::Mode{"plan"}}},
        {"init without a mode", R"({"type":"system","subtype":"init","permissionMode":""})", {}},
        {"another system subtype", R"({"type":"system","subtype":"status","permissionMode":"plan"})", {}},
        {"thinking and text in order",
         R"({"type":"assistant","message":{"content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"hi"},{"type":"text","text":""}]}})",
         {ev::Message{"hm", true}, ev::Message{"hi", false}}},
        {"content that is not an array", R"({"type":"assistant","message":{"content":"hi"}})", {}},
        {"a plan instead of a tool start",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"TodoWrite","input":{"todos":[{"content":"a","status":"done"},{"x":1}]}}]}})",
         {ev::Plan{{{"a", "done", std::nullopt}, {"", "", std::nullopt}}}}},
        {"TodoWrite without a list is a tool",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"t","name":"TodoWrite","input":{}}]}})",
         {ev::ToolStart{"t", "TodoWrite", std::nullopt, Json::object()}}},
        {"a question gives no event",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"q","name":"AskUserQuestion","input":{}}]}})",
         {}},
        {"a tool without id",
         R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})",
         {ev::ToolStart{std::nullopt, "Bash", std::nullopt, Json{{"command", "ls"}}}}},
        {"an auth error wins over the content",
         R"({"type":"assistant","error":"authentication_failed","message":{"content":[{"type":"text","text":"Please log in"}]}})",
         {ev::Access{"anthropic", "signed_out", "Please log in"}}},
        {"a rate limit error without text",
         R"({"type":"assistant","error":"rate_limit","message":{"content":[]}})",
         {ev::Limit{"anthropic", "rate_limit"}}},
        {"a warning with its reset time",
         R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed_warning","resetsAt":0}})",
         {ev::Notice{"limit_warning", "Claude's usage limit is close (resets 1970-01-01 00:00 UTC)."}}},
        {"a rejection whose reset time has a fraction",
         R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":1.5}})",
         {ev::Limit{"anthropic", "Claude's usage limit is reached."}}},
        {"a rejection without info", R"({"type":"rate_limit_event"})", {}},
        {"a negative reset time",
         R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":-60}})",
         {ev::Limit{"anthropic", "Claude's usage limit is reached (resets 1969-12-31 23:59 UTC)."}}},
        {"an unknown type", R"({"type":"stream_event","session_id":"x"})", {}},
        {"no type", R"({"session_id":"x"})", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(of(c.line), c.expected) << c.what;
}

TEST(StreamEvents, ToolResultsMatchTheirStartOnce) {
    Tools tools;
    of(R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{}},{"type":"tool_use","id":"w","name":"TodoWrite","input":{"todos":[]}}]}})",
       tools);
    EXPECT_EQ(tools.size(), 2u);

    // The tool without id is matched through the empty id; text items are joined.
    Json items = Json::array({{{"type", "text"}, {"text", "a"}}, {{"type", "image"}}, {{"type", "text"}, {"text", "b"}}});
    // The image item has no text and is skipped without leaving an empty line. The false is the
    // success flag, the reverse of is_error.
    EXPECT_EQ(of(tool_result("", items, true), tools),
              (Events{ev::ToolEnd{"", "Read", false, "a\nb", std::nullopt, std::nullopt}}));
    // A second result for the same id, and one for an id never started, give nothing.
    EXPECT_EQ(of(tool_result("", "again"), tools), Events{});
    EXPECT_EQ(of(tool_result("never", "x"), tools), Events{});
    // The plan tool's result is quiet, but its entry goes.
    EXPECT_EQ(of(tool_result("w", "ok"), tools), Events{});
    // Quiet results must clean up as well, or the map would grow over a long session.
    EXPECT_TRUE(tools.empty());
}

TEST(StreamEvents, ToolOutputIsCutAtACharacterBoundary) {
    struct Case {
        std::string output;
        std::optional<std::string> expected;
    };
    const std::string ascii4000 = repeat("a", 4000);
    // The limit is 4000 bytes, and exactly 4000 pass uncut. In the third case 3999 + 2 + 1 make
    // 4002 bytes; a cut at 4000 would split "é", so it moves back to 3999. Empty output is
    // reported as no output at all, not as an empty string.
    const Case cases[] = {
        {ascii4000, ascii4000},
        {ascii4000 + "b", ascii4000 + "…"},
        // "é" takes bytes 4000 and 4001: it cannot be split, so it goes whole.
        {repeat("a", 3999) + "é" + "x", repeat("a", 3999) + "…"},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        // The tool must count as started already, since a result for an unknown id gives no event.
        Tools tools{{"t", "Bash"}};
        auto events = of(tool_result("t", c.output), tools);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(std::get<ev::ToolEnd>(events[0]).output, c.expected) << c.output.size();
    }
}

TEST(StreamEvents, ResetTimesInUtc) {
    EXPECT_EQ(reset_text(0), " (resets 1970-01-01 00:00 UTC)");
    // A leap day in a century year: 2000 has one because it divides by 400.
    EXPECT_EQ(reset_text(951782400), " (resets 2000-02-29 00:00 UTC)");
    // The time is 23:59:59, so the seconds are dropped and not rounded up into 2100. The value
    // also lies beyond a signed 32-bit integer.
    EXPECT_EQ(reset_text(4102444799), " (resets 2099-12-31 23:59 UTC)");
}

TEST(StreamEvents, OneClassifierForFailures) {
    struct Case {
        const char* kind;
        const char* message;
        agents::AgentEvent expected;
    };
    // A known kind decides alone, as the bare "x" messages show. With an empty kind the wording of
    // the message is searched, and a text that matches nothing stays a plain Error, which carries
    // no provider.
    const Case cases[] = {
        {"authentication_failed", "x", ev::Access{"p", "signed_out", "x"}},
        {"billing_error", "x", ev::Access{"p", "billing", "x"}},
        {"rate_limit_error", "x", ev::Limit{"p", "x"}},
        {"", "You have hit your limit", ev::Limit{"p", "You have hit your limit"}},
        {"", "invalid api key", ev::Access{"p", "signed_out", "invalid api key"}},
        {"", "something broke", ev::Error{"something broke"}},
    };
    for (const auto& c : cases) EXPECT_EQ(error_event(c.kind, c.message, "p"), c.expected) << c.kind << c.message;
}

TEST(StreamEvents, PermissionModeFromTheArgumentList) {
    struct Case {
        std::vector<std::string> argv;
        std::string mode;
    };
    // Both spellings of the flag work and the first one found wins, so acceptEdits beats the later
    // plan. A flag at the very end has no value and gives "" without reading past the list. A
    // command inside a shell string is not searched, because the flag must be an argument of its
    // own.
    const Case cases[] = {
        {{"claude", "--permission-mode", "plan"}, "plan"},
        {{"claude", "--permission-mode=acceptEdits", "--permission-mode", "plan"}, "acceptEdits"},
        {{"claude", "--permission-mode"}, ""},
        {{"/bin/sh", "-l", "-c", "exec claude --permission-mode plan"}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(initial_mode(c.argv), c.mode) << c.argv.back();
}

}  // namespace
}  // namespace corvex::claude_stream
