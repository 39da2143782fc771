/*
 * Checks how a Claude hook body, parsed from JSON, is turned into an envelope holding one agent
 * event. Most tests are tables of body and expected event text that run through one shared
 * checker, which calls `claude_envelope` and compares the serialized event. The last two tests
 * look at the envelope around the event and at the small member readers `str_of` and `opt_str`.
 * The tests share no state, so a new hook case normally needs just another row.
 */
#include "agents/hook_events.hpp"

#include <gtest/gtest.h>

namespace corvex::agents {
namespace {

// Both members point at string literals, so a row owns nothing and the pointers stay valid for the
// whole run.
struct HookCase {
    const char* body;
    const char* event;  // the converted event's JSON; nullptr when no envelope comes out
};

// Compares serialized text rather than parsed values, so key order, spacing and explicit nulls in
// a row must match the output exactly. The body is printed on failure because a row has no other
// name.
void expect_table(const std::vector<HookCase>& cases) {
    for (const auto& c : cases) {
        auto env = claude_envelope(Json::parse(c.body));
        if (!c.event) {
            EXPECT_FALSE(env) << c.body << " gave " << (env ? env->to_text() : "");
            // Skips the checks below, which need both an envelope and an expected text.
            continue;
        }
        // A failed ASSERT returns from this function, which guards the dereference below but also
        // leaves the remaining rows unchecked. A failed EXPECT lets the loop go on.
        ASSERT_TRUE(env) << c.body;
        EXPECT_EQ(event_to_json(env->event).dump(), c.event) << c.body;
    }
}

// Hook names match by exact case, so "stop" and "sessionstart" give no envelope, just like an
// unknown name, a numeric name, a missing name or a body that is not an object. Optional fields
// turn an empty string into null, as with `session_id` and `last_assistant_message`, while plain
// text fields fall back to "", as when `prompt` is 5.
TEST(ClaudeHookEvents, EveryHookNameBecomesItsEvent) {
    expect_table({
        {R"({"hook_event_name":"SessionStart","session_id":"s1"})",
         R"({"type":"session_start","agent_session_id":"s1"})"},
        {R"({"hook_event_name":"SessionStart","session_id":""})", R"({"type":"session_start","agent_session_id":null})"},
        {R"({"hook_event_name":"UserPromptSubmit","prompt":"fix it"})", R"({"type":"turn_start","prompt":"fix it"})"},
        {R"({"hook_event_name":"UserPromptSubmit","prompt":5})", R"({"type":"turn_start","prompt":""})"},
        {R"({"hook_event_name":"PreToolUse","tool_name":"Bash","tool_use_id":"t1","tool_input":{"command":"ls"}})",
         R"({"type":"tool_start","id":"t1","name":"Bash","title":null,"input":{"command":"ls"}})"},
        {R"({"hook_event_name":"PreToolUse"})", R"({"type":"tool_start","id":null,"name":"","title":null,"input":null})"},
        {R"({"hook_event_name":"PostToolUse","tool_name":"Read","tool_input":{"a":1},"tool_response":{"b":2}})",
         R"({"type":"tool_end","id":null,"name":"Read","ok":true,"output":null})"},
        {R"({"hook_event_name":"PostToolUseFailure","tool_name":"Bash","tool_use_id":"t2","error":"exit 1"})",
         R"({"type":"tool_end","id":"t2","name":"Bash","ok":false,"output":"exit 1"})"},
        {R"({"hook_event_name":"PostToolUseFailure","tool_name":"Bash","error":""})",
         R"({"type":"tool_end","id":null,"name":"Bash","ok":false,"output":null})"},
        {R"({"hook_event_name":"PermissionDenied","tool_name":"Write","tool_use_id":"t3"})",
         R"({"type":"tool_end","id":"t3","name":"Write","ok":false,"output":"denied"})"},
        {R"({"hook_event_name":"PermissionRequest","tool_name":"Edit","tool_use_id":"p1","tool_input":{"command":"","file_path":"/a.txt","url":"u"}})",
         R"({"type":"needs_permission","request_id":"p1","tool":"Edit","detail":"/a.txt","input":{"command":"","file_path":"/a.txt","url":"u"},"options":[]})"},
        {R"({"hook_event_name":"PermissionRequest","tool_name":"Bash","tool_input":{"pattern":"*.rs","url":"https://x"}})",
         R"({"type":"needs_permission","request_id":null,"tool":"Bash","detail":"https://x","input":{"pattern":"*.rs","url":"https://x"},"options":[]})"},
        {R"({"hook_event_name":"PermissionRequest","tool_name":"Grep","tool_input":{"pattern":"todo"}})",
         R"({"type":"needs_permission","request_id":null,"tool":"Grep","detail":"todo","input":{"pattern":"todo"},"options":[]})"},
        {R"({"hook_event_name":"PermissionRequest","tool_name":"X","tool_input":{"other":"y"}})",
         R"({"type":"needs_permission","request_id":null,"tool":"X","detail":"","input":{"other":"y"},"options":[]})"},
        {R"({"hook_event_name":"Notification","notification_type":"idle_prompt","message":"Waiting"})",
         R"({"type":"notice","kind":"idle_prompt","message":"Waiting"})"},
        {R"({"hook_event_name":"SubagentStart","message":"ignored"})", R"({"type":"notice","kind":"subagent_start","message":""})"},
        {R"({"hook_event_name":"SubagentStop"})", R"({"type":"notice","kind":"subagent_stop","message":""})"},
        {R"({"hook_event_name":"Stop","last_assistant_message":""})", R"({"type":"turn_end","summary":null,"stop_reason":null})"},
        {R"({"hook_event_name":"Stop","last_assistant_message":"Done."})",
         R"({"type":"turn_end","summary":"Done.","stop_reason":null})"},
        {R"({"hook_event_name":"SessionEnd","reason":"logout"})", R"({"type":"exit","reason":"logout"})"},
        {R"({"hook_event_name":"SessionEnd"})", R"({"type":"exit","reason":null})"},
        {R"({"hook_event_name":"stop"})", nullptr},
        {R"({"hook_event_name":"sessionstart"})", nullptr},
        {R"({"hook_event_name":"PreCompact"})", nullptr},
        {R"({"hook_event_name":7})", nullptr},
        {R"({"session_id":"s"})", nullptr},
        {R"([{"hook_event_name":"Stop"}])", nullptr},
        {R"("Stop")", nullptr},
    });
}

// What decides is whether `questions` is an array: an empty one still gives a question, with empty
// text and options, while a string leaves the call an ordinary `tool_start`. The tool name is
// matched by exact case too.
TEST(ClaudeHookEvents, AskUserQuestionBecomesAQuestionOnlyWithAList) {
    // Text and options come from the first question only, and the full list is passed on in
    // `questions`. In the first row the third option has no label and becomes "", so positions in
    // `options` still line up with the original entries. Options that are not an array give an
    // empty list.
    expect_table({
        {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_use_id":"q1","tool_input":{"questions":[{"question":"Pick?","options":[{"label":"A"},{"label":"B","description":"b"},{"x":1}]},{"question":"Second?"}]}})",
         R"({"type":"question","request_id":"q1","text":"Pick?","options":["A","B",""],"questions":[{"question":"Pick?","options":[{"label":"A"},{"label":"B","description":"b"},{"x":1}]},{"question":"Second?"}]})"},
        {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_use_id":"q2","tool_input":{"questions":[]}})",
         R"({"type":"question","request_id":"q2","text":"","options":[],"questions":[]})"},
        {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_input":{"questions":[{"question":"Q","options":"A"}]}})",
         R"({"type":"question","request_id":null,"text":"Q","options":[],"questions":[{"question":"Q","options":"A"}]})"},
        {R"({"hook_event_name":"PreToolUse","tool_name":"AskUserQuestion","tool_use_id":"q3","tool_input":{"questions":"Pick?"}})",
         R"({"type":"tool_start","id":"q3","name":"AskUserQuestion","title":null,"input":{"questions":"Pick?"}})"},
        {R"({"hook_event_name":"PreToolUse","tool_name":"askuserquestion","tool_input":{"questions":[]}})",
         R"({"type":"tool_start","id":null,"name":"askuserquestion","title":null,"input":{"questions":[]}})"},
    });
}

// The error code is taken from `error`, then `error_type`, then `reason`, skipping empty strings.
// The code limits what the message texts may change: `rate_limit` can still become a billing
// problem, `invalid_request` can become an access problem but not a limit, and `server_overloaded`
// stays an error even beside "Invalid API key". A missing or "unknown" code leaves the decision to
// the texts. Codes match by exact case, so "Rate_Limit" is a plain error.
TEST(ClaudeHookEvents, StopFailureIsClassified) {
    // The message differs by outcome. A limit reports the text that reads like one: with "hello"
    // and "You hit your limit", the second is chosen. An access event found through the details
    // can still show the assistant message, as "hm" does beside "credit balance too low". With no
    // text to show, the code itself is the message, and a plain error reports the code, or "" when
    // there is none.
    expect_table({
        {R"({"hook_event_name":"StopFailure","error":"rate_limit"})",
         R"({"type":"limit","provider":"anthropic","message":"rate_limit"})"},
        {R"({"hook_event_name":"StopFailure","error":"rate_limit","last_assistant_message":"Credit balance is too low"})",
         R"({"type":"access","provider":"anthropic","reason":"billing","message":"Credit balance is too low"})"},
        {R"({"hook_event_name":"StopFailure","error":"rate_limit","error_details":"insufficient_quota"})",
         R"({"type":"access","provider":"anthropic","reason":"billing","message":"insufficient_quota"})"},
        {R"({"hook_event_name":"StopFailure","error":"rate_limit","last_assistant_message":"hello","error_details":"You hit your limit"})",
         R"({"type":"limit","provider":"anthropic","message":"You hit your limit"})"},
        {R"({"hook_event_name":"StopFailure","error":"rate_limit","last_assistant_message":"Usage limit reached"})",
         R"({"type":"limit","provider":"anthropic","message":"Usage limit reached"})"},
        {R"({"hook_event_name":"StopFailure","error":"authentication_failed","last_assistant_message":"Please run /login"})",
         R"({"type":"access","provider":"anthropic","reason":"signed_out","message":"Please run /login"})"},
        {R"({"hook_event_name":"StopFailure","error":"authentication_error"})",
         R"({"type":"access","provider":"anthropic","reason":"signed_out","message":"authentication_error"})"},
        {R"({"hook_event_name":"StopFailure","error_type":"billing_error"})",
         R"({"type":"access","provider":"anthropic","reason":"billing","message":"billing_error"})"},
        {R"({"hook_event_name":"StopFailure","error":"","error_type":"","reason":"billing_error","error_details":"no money"})",
         R"({"type":"access","provider":"anthropic","reason":"billing","message":"no money"})"},
        {R"({"hook_event_name":"StopFailure","error":"server_overloaded","last_assistant_message":"Invalid API key"})",
         R"({"type":"error","message":"server_overloaded"})"},
        {R"({"hook_event_name":"StopFailure"})", R"({"type":"error","message":""})"},
        {R"({"hook_event_name":"StopFailure","last_assistant_message":"Invalid API key · Please run /login"})",
         R"({"type":"access","provider":"anthropic","reason":"signed_out","message":"Invalid API key · Please run /login"})"},
        {R"({"hook_event_name":"StopFailure","error":"unknown","last_assistant_message":"hm","error_details":"credit balance too low"})",
         R"({"type":"access","provider":"anthropic","reason":"billing","message":"hm"})"},
        {R"({"hook_event_name":"StopFailure","error":"unknown","last_assistant_message":"Usage limit reached, resets at 5pm"})",
         R"({"type":"limit","provider":"anthropic","message":"Usage limit reached, resets at 5pm"})"},
        {R"({"hook_event_name":"StopFailure","error":"unknown","last_assistant_message":"something odd"})",
         R"({"type":"error","message":"unknown"})"},
        {R"({"hook_event_name":"StopFailure","error":"invalid_request","last_assistant_message":"rate limit exceeded"})",
         R"({"type":"error","message":"invalid_request"})"},
        {R"({"hook_event_name":"StopFailure","error":"invalid_request","error_details":"not logged in"})",
         R"({"type":"access","provider":"anthropic","reason":"signed_out","message":"not logged in"})"},
        {R"({"hook_event_name":"StopFailure","last_assistant_message":"hello","error_details":"Limit resets at 3"})",
         R"({"type":"limit","provider":"anthropic","message":"Limit resets at 3"})"},
        {R"({"hook_event_name":"StopFailure","error":"Rate_Limit","last_assistant_message":"rate limit"})",
         R"({"type":"error","message":"Rate_Limit"})"},
    });
}

TEST(ClaudeHookEvents, EnvelopeNamesSessionAgentDriverAndKeepsTheBody) {
    // The keys are not in alphabetical order and the text has no spaces, so the comparison below
    // holds only if parsing and printing keep key order and compact form. `extra` stands for
    // members the conversion does not use.
    const std::string body =
        R"({"hook_event_name":"Stop","session_id":"abc","ws_session":"w-7","last_assistant_message":"ok","extra":[1,{"z":2}]})";
    auto env = claude_envelope(Json::parse(body));
    ASSERT_TRUE(env);
    // The body is appended unchanged as the expected `raw`, so losing or reordering even an unused
    // nested member fails here.
    EXPECT_EQ(env->to_text(),
              R"({"ws_session":"w-7","agent_session_id":"abc","agent":"claude","driver":"claude-pty","event":{"type":"turn_end","summary":"ok","stop_reason":null},"raw":)" +
                  body + "}");

    // An absent `ws_session` reads as an empty string, while an empty `session_id` counts as no id
    // at all.
    auto bare = claude_envelope(Json::parse(R"({"hook_event_name":"SubagentStop","session_id":""})"));
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->ws_session, "");
    EXPECT_FALSE(bare->agent_session_id);
}

// The two readers differ on emptiness: `str_of` gives "" for anything that is not a string, and
// `opt_str` gives no value for an empty string as well as for null.
TEST(ClaudeHookEvents, MemberReadersNeverTrimOrConvert) {
    Json v = Json::parse(R"({"a":" x ","b":"","c":3,"d":null})");
    // Surrounding spaces survive, so callers get the text exactly as it was sent.
    EXPECT_EQ(str_of(v, "a"), " x ");
    // The number 3 reads as "", not as "3".
    EXPECT_EQ(str_of(v, "c"), "");
    EXPECT_EQ(str_of(v, "zz"), "");
    // An array has no named members, so holding the element "a" does not count as having a member
    // "a".
    EXPECT_EQ(str_of(Json::array({"a"}), "a"), "");
    EXPECT_EQ(opt_str(v, "a"), " x ");
    EXPECT_EQ(opt_str(v, "b"), std::nullopt);
    EXPECT_EQ(opt_str(v, "d"), std::nullopt);
}

}  // namespace
}  // namespace corvex::agents
