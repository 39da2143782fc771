/*
 * Feeds single updates, written as JSON text, through normalize_update and compares the events
 * that come back with the exact list expected. Tool updates also pass through a ToolKinds map that
 * the caller owns, so one call can affect the name reported by a later one with the same id. Most
 * tests compare compact dumps, which makes field order and null versus absent fields part of the
 * contract. The last two tests check is_app_resource and text_of directly on single content
 * blocks.
 */
#include "acp/updates.hpp"

#include <gtest/gtest.h>

#include "agents/events.hpp"

namespace corvex::acp {
namespace {

// The events of one update as compact JSON, one per element.
std::vector<std::string> events(const std::string& update, ToolKinds& tools) {
    std::vector<std::string> out;
    // The order of the events is kept, so a start that comes after its end would fail the
    // comparison.
    for (const auto& e : normalize_update(Json::parse(update), tools)) out.push_back(e.dump());
    return out;
}

// Starts with an empty map on each call, so nothing announced earlier can supply a tool's name.
// Tests that follow a tool over several updates must use the other overload.
std::vector<std::string> events(const std::string& update) {
    ToolKinds tools;
    return events(update, tools);
}

using Lines = std::vector<std::string>;

// Covers fallbacks as well as plain cases. A plan entry without fields gets empty content, status
// "pending" and a null priority, while a priority of 3 stays a number. currentModeId wins over
// modeId, so "ask" is reported rather than "plan". A command without a name is skipped, which
// leaves "/A /B" with a single space.
TEST(NormalizeUpdate, EachKindOfUpdate) {
    struct Case {
        const char* update;
        // An empty list means the update must yield no event at all, as with empty text, an image,
        // or a value that is not an object.
        Lines want;
    } cases[] = {
        {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})",
         {R"({"type":"message","text":"hi","thought":false})"}},
        {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})",
         {R"({"type":"message","text":"hm","thought":true})"}},
        {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})", {}},
        {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","data":"AA=="}})", {}},
        {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"resource_link","uri":"file:///a"}})",
         {R"({"type":"message","text":"file:///a","thought":false})"}},
        {R"({"sessionUpdate":"user_message_chunk","content":{"type":"resource","resource":{"text":"old"}}})",
         {R"({"type":"turn_start","prompt":"old","replay":true})"}},
        {R"({"sessionUpdate":"plan","entries":[{},{"content":"a","status":"done","priority":"high"},{"priority":3}]})",
         {R"({"type":"plan","entries":[{"content":"","status":"pending","priority":null},)"
          R"({"content":"a","status":"done","priority":"high"},{"content":"","status":"pending","priority":3}]})"}},
        {R"({"sessionUpdate":"plan"})", {R"({"type":"plan","entries":[]})"}},
        {R"({"sessionUpdate":"current_mode_update","modeId":"plan"})", {R"({"type":"mode","id":"plan"})"}},
        {R"({"sessionUpdate":"current_mode_update","currentModeId":"ask","modeId":"plan"})",
         {R"({"type":"mode","id":"ask"})"}},
        {R"({"sessionUpdate":"current_mode_update"})", {}},
        {R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"A"},{"x":1},{"name":"B"}]})",
         {R"({"type":"notice","kind":"commands","message":"/A /B"})"}},
        {R"({"sessionUpdate":"available_commands_update"})", {R"({"type":"notice","kind":"commands","message":""})"}},
        {R"({"sessionUpdate":"config_option_update","x":1})",
         {R"({"type":"notice","kind":"config_option_update","message":""})"}},
        {R"({"sessionUpdate":""})", {}},
        {R"({"sessionUpdate":7})", {}},
        {R"(["sessionUpdate"])", {}},
        {R"(null)", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(events(c.update), c.want) << c.update;
}

// The steps share one map and must run in this order, since each relies on what the one before it
// stored or removed.
TEST(NormalizeUpdate, ToolCallsRememberTheirKindUntilTheyEnd) {
    ToolKinds tools;
    // With no rawInput the input is an empty object, whereas the explicit null given for t2 below
    // stays null.
    EXPECT_EQ(events(R"({"sessionUpdate":"tool_call","toolCallId":"t1","kind":"execute","title":"Run"})", tools),
              (Lines{R"({"type":"tool_start","id":"t1","name":"execute","title":"Run","input":{}})"}));
    // A status that does not end the call yields nothing and must leave the entry in place, or the
    // next step could not report "execute".
    EXPECT_EQ(events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"in_progress"})", tools), Lines{});
    // This update carries no kind, so the name comes from the map. Status "failed" gives ok false.
    EXPECT_EQ(events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t1","status":"failed","rawOutput":null})",
                     tools),
              (Lines{R"({"type":"tool_end","id":"t1","name":"execute","ok":false,"output":null})"}));
    // The end event drops the entry, so the map does not grow with finished calls.
    EXPECT_TRUE(tools.empty());

    // Never announced and no kind: "other".
    EXPECT_EQ(events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t9","status":"completed"})", tools),
              (Lines{R"({"type":"tool_end","id":"t9","name":"other","ok":true,"output":null})"}));
    // Announced and finished at once, with its input kept whatever its type.
    EXPECT_EQ(events(R"({"sessionUpdate":"tool_call","toolCallId":"t2","kind":"read","status":"completed",)"
                     R"("rawInput":null,"rawOutput":{"a": 1, "b": [2]}})",
                     tools),
              (Lines{R"({"type":"tool_start","id":"t2","name":"read","title":null,"input":null})",
                 R"({"type":"tool_end","id":"t2","name":"read","ok":true,"output":"{\"a\":1,\"b\":[2]}"})"}));
    // A call that starts and ends in one update must not leave its id behind either.
    EXPECT_FALSE(tools.contains("t2"));
    // Without an id the start event is still sent, with a null id, and its name is "other" even
    // though the update says "edit".
    EXPECT_EQ(events(R"({"sessionUpdate":"tool_call","kind":"edit"})", tools),
              (Lines{R"({"type":"tool_start","id":null,"name":"other","title":null,"input":{}})"}));
}

TEST(NormalizeUpdate, ToolOutputFromItsContent) {
    // Each usable content item gives one line: a diff names its path or "a file", a terminal its
    // id. The item with no inner content and the one with no type add nothing, not even a blank
    // line. Since some text was found, rawOutput is not used.
    EXPECT_EQ(events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed","content":[)"
                     R"({"type":"diff"},{"type":"terminal","terminalId":"T"},{"type":"diff","path":"a.rs"},)"
                     R"({"type":"content","content":{"type":"text","text":"done"}},{"type":"content"},{"x":1}],)"
                     R"("rawOutput":"ignored"})"),
              (Lines{R"({"type":"tool_end","id":"t","name":"other","ok":true,)"
                 R"("output":"Edited a file\nTerminal T\nEdited a.rs\ndone"})"}));
    // Empty content falls back to rawOutput. A string is passed on as it is, while the object for
    // t2 above was dumped to JSON text.
    EXPECT_EQ(events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed","content":[],)"
                     R"("rawOutput":"plain"})"),
              (Lines{R"({"type":"tool_end","id":"t","name":"other","ok":true,"output":"plain"})"}));
}

TEST(NormalizeUpdate, AppPagesInlineUpTo512KiB) {
    // Builds an update with a page of exactly the given number of bytes, as 'h' takes one byte.
    // The MIME type has mixed case and a space after the semicolon, which must still count as an
    // app page.
    auto update = [](std::size_t html, const char* status) {
        Json u = Json::parse(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","rawOutput":)"
                             R"({"structuredContent":{"n":1}}})");
        u["status"] = status;
        Json page = Json::parse(R"({"type":"content","content":{"type":"resource","resource":)"
                                R"({"uri":"ui://app","mimeType":"Text/HTML; profile=mcp-app"}}})");
        page["content"]["resource"]["text"] = std::string(html, 'h');
        u["content"] = Json::array({page});
        return u;
    };
    ToolKinds tools;
    auto at_limit = normalize_update(update(kMaxAppHtmlBytes, "completed"), tools);
    // Stops the test here if there is no event, before the lines below index into the list.
    ASSERT_EQ(at_limit.size(), 1u);
    // The page is no output text: the raw output stands in.
    EXPECT_EQ(at_limit[0]["output"], R"({"structuredContent":{"n":1}})");
    EXPECT_EQ(at_limit[0]["app"]["html"].get<std::string>().size(), kMaxAppHtmlBytes);
    // The result repeats the content array whole and adds structuredContent from the raw output.
    // Comparing the full dump also shows that a completed call has no isError field.
    EXPECT_EQ(at_limit[0]["result"].dump(),
              Json({{"content", update(kMaxAppHtmlBytes, "completed")["content"]},
                    {"structuredContent", {{"n", 1}}}})
                  .dump());

    // One byte past the limit, the html is left out and too_large is set, but the uri stays. The
    // event itself is still sent.
    auto over = normalize_update(update(kMaxAppHtmlBytes + 1, "failed"), tools);
    EXPECT_EQ(over[0]["app"].dump(), R"({"uri":"ui://app","too_large":true})");
    EXPECT_EQ(over[0]["result"]["isError"], true);

    // Without a page in the content, an address in the metadata.
    EXPECT_EQ(events(R"({"sessionUpdate":"tool_call_update","toolCallId":"t","status":"completed",)"
                     R"("rawOutput":{"_meta":{"ui/resourceUri":"ui://b"}}})"),
              (Lines{R"({"type":"tool_end","id":"t","name":"other","ok":true,)"
                 R"("output":"{\"_meta\":{\"ui/resourceUri\":\"ui://b\"}}","app":{"uri":"ui://b"},)"
                 R"("result":{"content":null}})"}));
}

// Checks that events built here are accepted by agents::event_from_json, so a field renamed on one
// side only would show up. The completed tool_call covers both tool_start and tool_end.
TEST(NormalizeUpdate, EveryEventFitsTheEventModel) {
    ToolKinds tools;
    for (const char* u : {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})",
                          R"({"sessionUpdate":"tool_call","toolCallId":"t","kind":"read","status":"completed"})",
                          R"({"sessionUpdate":"plan","entries":[{"content":"a"}]})",
                          R"({"sessionUpdate":"current_mode_update","modeId":"m"})",
                          R"({"sessionUpdate":"available_commands_update"})"}) {
        for (const auto& e : normalize_update(Json::parse(u), tools)) {
            EXPECT_TRUE(agents::event_from_json(e)) << e.dump();
        }
    }
}

TEST(AppResource, RecognisesAnMcpAppPage) {
    struct Case {
        const char* block;
        bool app;
    } cases[] = {
        {R"({"type":"resource","resource":{"uri":"ui://x","mimeType":"text/html;profile=mcp-app"}})", true},
        {R"({"type":"resource","resource":{"uri":"ui://","mimeType":"TEXT/HTML; PROFILE=MCP-APP"}})", true},
        {R"({"type":"resource","resource":{"uri":"ui:/","mimeType":"text/html;profile=mcp-app"}})", false},
        {R"({"type":"resource","resource":{"uri":"https://x","mimeType":"text/html;profile=mcp-app"}})", false},
        {R"({"type":"resource","resource":{"uri":"ui://x","mimeType":"text/html"}})", false},
        {R"({"type":"text","resource":{"uri":"ui://x","mimeType":"text/html;profile=mcp-app"}})", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_app_resource(Json::parse(c.block)), c.app) << c.block;
}

// The block's type decides which field is read, so text without a type is ignored. A wrong field
// type, such as the number 3, or a block that is not an object gives an empty string rather than
// an error.
TEST(TextOf, TakesEachBlockKindsOwnField) {
    struct Case {
        const char* block;
        const char* text;
    } cases[] = {
        {R"({"type":"text","text":"a"})", "a"},
        {R"({"type":"text","text":3})", ""},
        {R"({"type":"resource_link","uri":"file:///x"})", "file:///x"},
        {R"({"type":"resource","resource":{"text":"r"}})", "r"},
        {R"({"type":"image","data":"AA"})", ""},
        {R"({"text":"a"})", ""},
        {R"("text")", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(text_of(Json::parse(c.block)), c.text) << c.block;
}

}  // namespace
}  // namespace corvex::acp
