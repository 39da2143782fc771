// What becomes of Claude Code's permission prompts and questions, and the
// response each answer of the person gives.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "claude/stream.hpp"

namespace corvex::claude_stream {
namespace {

namespace ev = agents::ev;
using Kind = AskDecision::Kind;

// Wraps a body as decide_ask expects it, with the fixed id "r1" that later tests look for in the
// event. A test that needs a missing or empty id builds its object by hand.
Json request(const Json& body) { return Json{{"type", "control_request"}, {"request_id", "r1"}, {"request", body}}; }

// A null input leaves the "input" key out altogether, so passing nullptr or {} tests an absent key
// and not a key that holds null.
Json tool(const std::string& name, const Json& input) {
    Json body = {{"subtype", "can_use_tool"}, {"tool_name", name}};
    if (!input.is_null()) body["input"] = input;
    return body;
}

TEST(StreamAsks, CompanionToolsAllowedAtOnceByModeAndList) {
    struct Case {
        const char* tool;
        const char* mode;
        bool allowed;
    };
    // Both the name and the mode count. ctx_shell passes in "auto" but is asked about in "default"
    // and "plan", while ctx_read passes in those two. The refused names are tried in "auto", where
    // even the shell tool passes, so it is the name that holds them back: nothing after the
    // prefix, a double underscore after ctx, another server, or no prefix.
    const Case cases[] = {
        {"mcp__cor-vex__ctx_read", "default", true},
        {"mcp__cor-vex__ctx_read", "plan", true},
        {"mcp__cor-vex__ctx_discover_tools", "", true},
        {"mcp__cor-vex__ctx_shell", "auto", true},
        // "acceptEdits" lets every companion tool run unasked, shell tools included.
        {"mcp__cor-vex__ctx_shell", "acceptEdits", true},
        {"mcp__cor-vex__ctx_shell", "default", false},
        {"mcp__cor-vex__ctx_shell", "plan", false},
        {"mcp__cor-vex__", "auto", false},
        {"mcp__cor-vex__ctx__read", "auto", false},
        {"mcp__other__ctx_read", "auto", false},
        {"Bash", "auto", false},
    };
    for (const auto& c : cases) {
        auto d = decide_ask(request(tool(c.tool, {{"q", 1}})), c.mode);
        EXPECT_EQ(d.kind, c.allowed ? Kind::AllowNow : Kind::Ask) << c.tool << " in " << c.mode;
        if (c.allowed) {
            // The comparison is on the dumped text, so the order of the keys is checked along with
            // their values.
            EXPECT_EQ(d.response.dump(), R"({"behavior":"allow","updatedInput":{"q":1}})");
        }
    }
    // Without input the allowed answer carries an empty object; an ask keeps null.
    EXPECT_EQ(decide_ask(request(tool("mcp__cor-vex__ctx_read", nullptr)), "default").response.dump(),
              R"({"behavior":"allow","updatedInput":{}})");
    auto asked = decide_ask(request(tool("Bash", nullptr)), "default");
    EXPECT_TRUE(asked.ask.input.is_null());
    EXPECT_EQ(response_for(asked.ask, "allow").dump(), R"({"behavior":"allow","updatedInput":null})");
}

TEST(StreamAsks, RequestsThatAreNotPrompts) {
    // Without a request id no answer could be addressed to anyone, so even a proper tool prompt
    // gives Ignore.
    EXPECT_EQ(decide_ask(Json{{"type", "control_request"}, {"request", tool("Bash", {})}}, "").kind, Kind::Ignore);
    // An empty id counts like a missing one.
    EXPECT_EQ(decide_ask(Json{{"type", "control_request"}, {"request_id", ""}}, "").kind, Kind::Ignore);
    // With an id present a refusal can be sent back, which is why these give Unsupported and not
    // Ignore.
    EXPECT_EQ(decide_ask(request({{"subtype", "hook_callback"}}), "").kind, Kind::Unsupported);
    EXPECT_EQ(decide_ask(request(Json::object()), "").kind, Kind::Unsupported);
    // "questions" has to be an array. A string is refused here, while an empty array still counts
    // as a question in QuestionsAndTheirAnswers.
    EXPECT_EQ(decide_ask(request(tool("AskUserQuestion", {{"questions", "what?"}})), "").kind, Kind::Unsupported);
}

TEST(StreamAsks, PromptDetailOptionsAndToolName) {
    struct Case {
        const char* what;
        Json body;
        std::string detail;
    };
    const std::string long_value(480, 'x');
    const Json input500 = {{"note", long_value}};  // 491 bytes of compact JSON
    // The cut falls at 400 bytes. {"note":" takes 9 of them, so 391 of the 480 x's survive before
    // the ellipsis. The next case sits right on the limit: 6 bytes of {"n":", 392 y's and 2
    // closing bytes make 400, and nothing is cut or added.
    const Case cases[] = {
        {"first non-empty key wins", tool("Edit", {{"command", ""}, {"file_path", "/a.txt"}, {"url", "u"}}), "/a.txt"},
        {"a whole input, cut", tool("X", input500), input500.dump().substr(0, 400) + "…"},
        {"a whole input of exactly 400 bytes", tool("X", {{"n", std::string(392, 'y')}}),
         Json{{"n", std::string(392, 'y')}}.dump()},
        {"an empty input gives the description",
         Json{{"subtype", "can_use_tool"}, {"tool_name", "X"}, {"input", Json::object()}, {"description", "Does X"}},
         "Does X"},
        {"nothing at all", tool("X", nullptr), ""},
    };
    for (const auto& c : cases) {
        auto d = decide_ask(request(c.body), "default");
        // Has to stop the test on failure, because the next line dereferences the event, which is
        // expected for an ask.
        ASSERT_EQ(d.kind, Kind::Ask) << c.what;
        // std::get throws when the event is of another type, so this line also checks that a
        // permission prompt came out.
        EXPECT_EQ(std::get<ev::NeedsPermission>(*d.event).detail, c.detail) << c.what;
    }

    Json with = tool("Bash", {{"command", "ls"}});
    with["display_name"] = "Run ls";
    with["permission_suggestions"] = Json::array({{{"type", "addRules"}}});
    auto d = decide_ask(request(with), "default");
    const auto& e = std::get<ev::NeedsPermission>(*d.event);
    // The display name takes the place of "Bash" in what the person sees.
    EXPECT_EQ(e.tool, "Run ls");
    EXPECT_EQ(e.request_id, "r1");
    // "always" is offered here because the request brought a suggestion; the request without any,
    // below, gets two options.
    EXPECT_EQ(e.options, (std::vector<agents::PermOption>{{"allow", "Allow", "allow_once"},
                                                          {"always", "Always allow", "allow_always"},
                                                          {"deny", "Deny", "reject_once"}}));
    // The suggestions go back unchanged as updatedPermissions; that key is the whole difference
    // between "always" and "allow".
    EXPECT_EQ(response_for(d.ask, "always").dump(),
              R"({"behavior":"allow","updatedInput":{"command":"ls"},"updatedPermissions":[{"type":"addRules"}]})");

    // An empty list counts as no suggestions. Should "always" arrive all the same, it acts as a
    // plain "allow" and grants nothing lasting.
    with["permission_suggestions"] = Json::array();
    auto plain = decide_ask(request(with), "default");
    EXPECT_EQ(std::get<ev::NeedsPermission>(*plain.event).options.size(), 2u);
    EXPECT_EQ(response_for(plain.ask, "always").dump(), response_for(plain.ask, "allow").dump());
}

TEST(StreamAsks, AnswersToPrompts) {
    Ask ask{.input = {{"command", "ls"}}, .suggestions = std::nullopt, .question = false, .tool = "Bash"};
    struct Case {
        const char* option;
        const char* response;
    };
    // An empty option stands for a stopped turn and is the one that sets "interrupt". An option
    // nobody knows ends as a denial, so a misspelt id cannot approve a tool.
    const Case cases[] = {
        {"", R"({"behavior":"deny","message":"The person stopped the turn.","interrupt":true})"},
        {"allow", R"({"behavior":"allow","updatedInput":{"command":"ls"}})"},
        {"deny", R"({"behavior":"deny","message":"The person denied this."})"},
        {"whatever", R"({"behavior":"deny","message":"The person denied this."})"},
    };
    for (const auto& c : cases) EXPECT_EQ(response_for(ask, c.option).dump(), c.response) << c.option;
}

TEST(StreamAsks, QuestionsAndTheirAnswers) {
    // The second option has no label and the input already holds "answers", to show what becomes
    // of each: the label turns into "", and the old answers are replaced.
    Json input = {{"questions", Json::array({{{"question", "Which?"},
                                              {"options", Json::array({{{"label", "A"}}, {{"x", 1}}})}}})},
                  {"answers", "old"}};
    auto d = decide_ask(request(tool("AskUserQuestion", input)), "default");
    ASSERT_EQ(d.kind, Kind::Ask);
    // The unlabelled option stays in the list as "", so positions still match those in the
    // request. The complete questions array travels along as the last field.
    EXPECT_EQ(*d.event, (agents::AgentEvent{ev::Question{"r1", "Which?", {"A", ""}, input["questions"]}}));
    EXPECT_TRUE(d.ask.question);

    struct Case {
        const char* answer;
        const char* response;
    };
    // Declining with an empty answer is a denial without "interrupt", unlike the empty option of a
    // tool prompt. Plain text is filed under the question's own words. "2" is valid JSON but no
    // object, so it stays the string "2" and does not pick the second option. The text of a JSON
    // object becomes the answers map itself.
    const Case cases[] = {
        {"", R"({"behavior":"deny","message":"The person declined to answer."})"},
        {"A", R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?","options":[{"label":"A"},{"x":1}]}],"answers":{"Which?":"A"}}})"},
        {"2", R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?","options":[{"label":"A"},{"x":1}]}],"answers":{"Which?":"2"}}})"},
        {R"({"Which?":"B"})", R"({"behavior":"allow","updatedInput":{"questions":[{"question":"Which?","options":[{"label":"A"},{"x":1}]}],"answers":{"Which?":"B"}}})"},
    };
    for (const auto& c : cases) EXPECT_EQ(response_for(d.ask, c.answer).dump(), c.response) << c.answer;

    // With no question to take words from, the event carries an empty text and the answer is filed
    // under the empty key.
    auto empty = decide_ask(request(tool("AskUserQuestion", {{"questions", Json::array()}})), "default");
    EXPECT_EQ(*empty.event, (agents::AgentEvent{ev::Question{"r1", "", {}, Json::array()}}));
    EXPECT_EQ(response_for(empty.ask, "yes").dump(),
              R"({"behavior":"allow","updatedInput":{"questions":[],"answers":{"":"yes"}}})");
}

}  // namespace
}  // namespace corvex::claude_stream
