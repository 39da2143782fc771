/*
 * Pins the JSON form of agent events and of the envelope that carries them. every_kind supplies
 * sample events with their exact text, and the tests send them through the writer, the text reader
 * and the value reader and compare the results. Further tables list loose input the readers must
 * accept, and broken input with fragments the error must name. in_written_form is held to the real
 * round trip, emit is checked against a recording host, and the last tests cover the start result
 * and the role guard.
 */
#include "agents/events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agents/start_records.hpp"
#include "command/call.hpp"

namespace corvex::agents {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// An event with the exact text the writer must give for it, key order and absence of spaces
// included.
struct Written {
    AgentEvent event;
    std::string text;
};

// One or more events of every kind with their exact compact JSON.
std::vector<Written> every_kind() {
    // Empty optional fields are mostly written as null, as with id, title and summary. The
    // exceptions are app and result of tool_end and priority of a plan entry, whose keys are left
    // out when empty. A new kind of event needs a row here, and the count of kinds in the first
    // test has to grow with it.
    return {
        {ev::SessionStart{.agent_session_id = "sess-1"}, R"({"type":"session_start","agent_session_id":"sess-1"})"},
        {ev::SessionStart{}, R"({"type":"session_start","agent_session_id":null})"},
        {ev::TurnStart{.prompt = "say \"hi\"\n\tnow ü"}, R"({"type":"turn_start","prompt":"say \"hi\"\n\tnow ü"})"},
        {ev::Message{.text = "thinking", .thought = true}, R"({"type":"message","text":"thinking","thought":true})"},
        {ev::ToolStart{.id = std::nullopt, .name = "Bash", .title = std::nullopt, .input = Json{{"command", "ls"}}},
         R"({"type":"tool_start","id":null,"name":"Bash","title":null,"input":{"command":"ls"}})"},
        {ev::ToolStart{.id = "t1", .name = "Read", .title = "Read a file", .input = nullptr},
         R"({"type":"tool_start","id":"t1","name":"Read","title":"Read a file","input":null})"},
        {ev::ToolEnd{.id = "t1", .name = "Read", .ok = false, .output = "boom", .app = {}, .result = {}},
         R"({"type":"tool_end","id":"t1","name":"Read","ok":false,"output":"boom"})"},
        {ev::ToolEnd{.id = std::nullopt,
                     .name = "view",
                     .ok = true,
                     .output = std::nullopt,
                     .app = Json{{"uri", "ui://chart"}},
                     .result = Json::array({1, 2})},
         R"({"type":"tool_end","id":null,"name":"view","ok":true,"output":null,"app":{"uri":"ui://chart"},"result":[1,2]})"},
        {ev::NeedsPermission{.request_id = "r1",
                             .tool = "Write",
                             .detail = "/tmp/a",
                             .input = Json{{"file_path", "/tmp/a"}},
                             .options = {{.id = "o1", .label = "Allow", .kind = "allow_once"},
                                         {.id = "o2", .label = "Reject", .kind = "reject_always"}}},
         R"({"type":"needs_permission","request_id":"r1","tool":"Write","detail":"/tmp/a","input":{"file_path":"/tmp/a"},"options":[{"id":"o1","label":"Allow","kind":"allow_once"},{"id":"o2","label":"Reject","kind":"reject_always"}]})"},
        {ev::NeedsPermission{.request_id = std::nullopt, .tool = "x", .detail = "", .input = nullptr, .options = {}},
         R"({"type":"needs_permission","request_id":null,"tool":"x","detail":"","input":null,"options":[]})"},
        {ev::Question{.request_id = std::nullopt, .text = "Which?", .options = {"A", "B"}, .questions = std::nullopt},
         R"({"type":"question","request_id":null,"text":"Which?","options":["A","B"],"questions":null})"},
        {ev::Question{.request_id = "q1", .text = "", .options = {}, .questions = Json::array()},
         R"({"type":"question","request_id":"q1","text":"","options":[],"questions":[]})"},
        {ev::Plan{.entries = {{.content = "read", .status = "done", .priority = std::nullopt},
                              {.content = "write", .status = "pending", .priority = "high"}}},
         R"({"type":"plan","entries":[{"content":"read","status":"done"},{"content":"write","status":"pending","priority":"high"}]})"},
        {ev::Mode{.id = "plan"}, R"({"type":"mode","id":"plan"})"},
        {ev::TurnEnd{.summary = std::nullopt, .stop_reason = "end_turn"},
         R"({"type":"turn_end","summary":null,"stop_reason":"end_turn"})"},
        {ev::Error{.message = "It broke."}, R"({"type":"error","message":"It broke."})"},
        {ev::Limit{.provider = "anthropic", .message = "limit"},
         R"({"type":"limit","provider":"anthropic","message":"limit"})"},
        {ev::Access{.provider = "openai", .reason = "billing", .message = "pay"},
         R"({"type":"access","provider":"openai","reason":"billing","message":"pay"})"},
        {ev::Notice{.kind = "role", .message = "Reviewer role: no tool rules."},
         R"({"type":"notice","kind":"role","message":"Reviewer role: no tool rules."})"},
        {ev::Status{.state = osc_status::OscState::Working, .msg = std::nullopt, .progress = std::nullopt},
         R"({"type":"status","state":"working","msg":null,"progress":null})"},
        {ev::Status{.state = std::nullopt, .msg = "Building", .progress = 255},
         R"({"type":"status","state":null,"msg":"Building","progress":255})"},
        {ev::Status{.state = osc_status::OscState::Error, .msg = "", .progress = 0},
         R"({"type":"status","state":"error","msg":"","progress":0})"},
        {ev::Exit{.reason = "logout"}, R"({"type":"exit","reason":"logout"})"},
        {ev::Exit{}, R"({"type":"exit","reason":null})"},
    };
}

TEST(AgentEvents, EveryKindIsWrittenExactlyAndReadsBackEqual) {
    // Collects the variant index of each sample, so the count at the end shows that no kind lacks
    // a row.
    std::set<std::size_t> kinds;
    for (const auto& w : every_kind()) {
        kinds.insert(w.event.index());
        EXPECT_EQ(event_to_json(w.event).dump(), w.text);
        // Two ways in must agree: parse_event reads the text itself and event_from_json reads a
        // value that is already parsed. Both have to give back an event equal to the one written.
        auto parsed = parse_event(w.text);
        ASSERT_TRUE(parsed) << w.text << ": " << parsed.error();
        EXPECT_EQ(*parsed, w.event) << w.text;
        auto read = event_from_json(Json::parse(w.text));
        ASSERT_TRUE(read) << read.error();
        EXPECT_EQ(*read, w.event) << w.text;
    }
    // Several kinds have more than one sample, so distinct indexes are counted and not rows. The
    // number must follow the variant when a kind is added or removed.
    EXPECT_EQ(kinds.size(), 16u);
}

TEST(AgentEvents, EnvelopeCarriesEveryKindWithAllSixKeys) {
    for (const auto& w : every_kind()) {
        // Both optional parts are left empty on purpose: the expected text still has
        // agent_session_id and raw as null, so all six keys are there every time.
        AgentEnvelope env{.ws_session = "w1",
                          .agent_session_id = std::nullopt,
                          .agent = "codex",
                          .driver = "acp",
                          .event = w.event,
                          .raw = std::nullopt};
        // The event's own text is set into the envelope as it stands, so nesting must not change
        // how an event is written.
        std::string text = R"({"ws_session":"w1","agent_session_id":null,"agent":"codex","driver":"acp","event":)" +
                           w.text + R"(,"raw":null})";
        EXPECT_EQ(env.to_text(), text);
        auto back = AgentEnvelope::parse(text);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, env);
    }
}

TEST(AgentEvents, EnvelopeWithSessionAndRawKeepsThem) {
    // The raw object keeps "b" before "a": members stay in the order they were given and are not
    // sorted by key.
    AgentEnvelope env{.ws_session = "w2",
                      .agent_session_id = "a-9",
                      .agent = "",
                      .driver = "osc",
                      .event = ev::Status{.state = osc_status::OscState::Done, .msg = {}, .progress = 40},
                      .raw = Json{{"b", 1}, {"a", 2}}};
    const std::string text =
        R"({"ws_session":"w2","agent_session_id":"a-9","agent":"","driver":"osc","event":{"type":"status","state":"done","msg":null,"progress":40},"raw":{"b":1,"a":2}})";
    EXPECT_EQ(env.to_text(), text);
    EXPECT_EQ(AgentEnvelope::parse(text).value(), env);
}

TEST(AgentEvents, NullInOptionalJsonFieldsReadsBackAsAbsent) {
    // app and result are present here but hold JSON null, which is different from an empty
    // optional. Reading gives empty optionals, so this event does not come back equal to what was
    // written.
    ev::ToolEnd with_nulls{.id = "t", .name = "n", .ok = true, .output = {}, .app = Json(nullptr), .result = Json(nullptr)};
    auto back = parse_event(event_to_json(with_nulls).dump());
    ASSERT_TRUE(back);
    const auto& end = std::get<ev::ToolEnd>(*back);
    EXPECT_FALSE(end.app);
    EXPECT_FALSE(end.result);

    // The question also lacks request_id, which is optional, and raw is null; neither makes the
    // envelope invalid.
    auto env = AgentEnvelope::parse(
        R"({"ws_session":"w","agent_session_id":null,"agent":"a","driver":"acp","event":{"type":"question","text":"q","options":[],"questions":null},"raw":null})");
    ASSERT_TRUE(env);
    EXPECT_FALSE(env->raw);
    EXPECT_FALSE(std::get<ev::Question>(env->event).questions);
}

TEST(AgentEvents, InvalidUtf8IsWrittenWithReplacementInsteadOfFailing) {
    // The bytes E2 82 begin a three-byte UTF-8 character whose last byte is missing, as happens
    // when text is cut at a byte limit.
    AgentEnvelope env{.ws_session = "w", .agent_session_id = {}, .agent = "a", .driver = "acp",
                      .event = ev::Message{.text = "cut \xE2\x82", .thought = false}, .raw = {}};
    std::string text = env.to_text();
    // EF BF BD is U+FFFD, the replacement character. The match stops after the first one, so it
    // does not fix how many are written for the two stray bytes.
    EXPECT_THAT(text, HasSubstr("\"text\":\"cut \xEF\xBF\xBD"));
}

// Input that differs from the written form, with the event it must still be read as.
struct Accepted {
    const char* text;
    AgentEvent event;
};

TEST(AgentEventReader, AcceptsLooseButValidForms) {
    // A missing optional field reads like null, the type need not come first, and unknown keys are
    // skipped even inside a plan entry. A repeated key within a free value such as app is not
    // refused: the later one wins, so {"a":1,"a":2} gives 2. That is the opposite of a repeated
    // key the record itself knows.
    const Accepted cases[] = {
        {R"({"type":"exit"})", ev::Exit{}},
        {R"({"type":"turn_end","summary":null})", ev::TurnEnd{}},
        {R"({"thought":false,"text":"x","type":"message","extra":{"deep":[1]}})", ev::Message{.text = "x", .thought = false}},
        // A key unknown to the variant may even come twice.
        {R"({"type":"exit","other":1,"other":2})", ev::Exit{}},
        // Inside free JSON values the text decides nothing about the record.
        {R"({"type":"tool_end","name":"n","ok":true,"app":{"a":1,"a":2}})",
         ev::ToolEnd{.id = {}, .name = "n", .ok = true, .output = {}, .app = Json{{"a", 2}}, .result = {}}},
        {R"({"type":"status","progress":100})", ev::Status{.state = {}, .msg = {}, .progress = 100}},
        {R"({"type":"status","state":"waiting","msg":null})",
         ev::Status{.state = osc_status::OscState::Waiting, .msg = {}, .progress = {}}},
        {R"({"type":"plan","entries":[{"status":"s","content":"c","note":"skipped"}]})",
         ev::Plan{.entries = {{.content = "c", .status = "s", .priority = {}}}}},
    };
    for (const auto& c : cases) {
        auto read = parse_event(c.text);
        // ASSERT and not EXPECT, because the next line reads the event, which is absent after an
        // error.
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        EXPECT_EQ(*read, c.event) << c.text;
    }
}

// Input a reader must turn down; it serves for events and for envelopes.
struct Refused {
    const char* text;
    // Fragments and not the whole message, so the wording may change as long as the field, the
    // type or the cause is still named.
    std::vector<std::string> says;  // fragments the error must hold
};

TEST(AgentEventReader, RefusesWhatIsNotAnEvent) {
    // Variant names match by exact case, so "Exit" is unknown. progress takes whole numbers from 0
    // to 255: 256, -1 and 1.5 are refused, while 255 is among the samples that are accepted. Known
    // keys may not repeat, neither in the event nor in a plan entry or permission option, and the
    // error names the innermost record, such as PlanEntry, so the place can be found.
    const Refused cases[] = {
        {R"({"type":"message","text":"x"})", {"missing field `thought`", "Message"}},
        {R"({"type":"message","text":"x","thought":"no"})", {"`thought`", "Message", "boolean"}},
        {R"({"type":"message","text":7,"thought":true})", {"`text`", "Message", "string"}},
        {R"({"type":"nope"})", {"unknown variant `nope`", "`session_start`", "`needs_permission`", "`exit`"}},
        {R"({"type":"Exit"})", {"unknown variant `Exit`"}},
        {R"({"text":"x","thought":true})", {"missing field `type`"}},
        {R"({"type":3})", {"`type`"}},
        {R"({"type":"exit","type":"exit"})", {"duplicate field `type`"}},
        {R"({"type":"mode","id":"a","id":"b"})", {"duplicate field `id`", "Mode"}},
        {R"({"type":"status","progress":256})", {"`progress`", "Status"}},
        {R"({"type":"status","progress":-1})", {"`progress`"}},
        {R"({"type":"status","progress":1.5})", {"`progress`"}},
        {R"({"type":"status","state":"busy"})", {"`state`", "working"}},
        {R"({"type":"status","state":1})", {"`state`"}},
        {R"({"type":"tool_start","name":"x"})", {"missing field `input`", "ToolStart"}},
        {R"({"type":"tool_end","name":"x"})", {"missing field `ok`", "ToolEnd"}},
        {R"({"type":"plan","entries":[{"content":"a"}]})", {"missing field `status`", "PlanEntry"}},
        {R"({"type":"plan","entries":[{"content":"a","status":"s","status":"t"}]})", {"duplicate field `status`", "PlanEntry"}},
        {R"({"type":"plan","entries":[1]})", {"PlanEntry"}},
        {R"({"type":"plan","entries":{}})", {"`entries`", "PlanEntry"}},
        {R"({"type":"needs_permission","tool":"t","detail":"d","input":null,"options":[{"id":"a","label":"b"}]})",
         {"missing field `kind`", "PermOption"}},
        {R"({"type":"needs_permission","tool":"t","detail":"d","input":null,"options":[{"id":"a","label":"b","kind":"k","id":"c"}]})",
         {"duplicate field `id`", "PermOption"}},
        {R"({"type":"needs_permission","tool":"t","detail":"d","input":null,"options":["allow"]})", {"PermOption"}},
        {R"({"type":"question","text":"q","options":["a",1]})", {"`options`", "Question"}},
        {R"({"type":"question","text":"q"})", {"missing field `options`", "Question"}},
        {R"({"type":"access","provider":"p","message":"m"})", {"missing field `reason`", "Access"}},
        {R"([])", {"event"}},
        {R"("exit")", {"event"}},
        {R"({"type":"exit")", {"not valid JSON"}},
    };
    for (const auto& c : cases) {
        auto read = parse_event(c.text);
        ASSERT_FALSE(read) << c.text << " was accepted";
        // Each fragment is checked on its own and in any order; a missing one is reported without
        // hiding the others.
        for (const auto& fragment : c.says) EXPECT_THAT(read.error(), HasSubstr(fragment)) << c.text;
    }
}

TEST(AgentEventReader, RefusesBrokenEnvelopes) {
    // Used for the accepted envelope at the end of this test; the refused rows spell out their own
    // events.
    const std::string event = R"({"type":"exit"})";
    // Faults inside the event must come through with the event's own type name: a repeated id in a
    // mode event is reported for Mode, not for AgentEnvelope. agent_session_id may be missing, yet
    // a number in its place is refused.
    const Refused cases[] = {
        {R"({"agent":"a","driver":"acp","event":{"type":"exit"}})", {"missing field `ws_session`", "AgentEnvelope"}},
        {R"({"ws_session":"w","driver":"acp","event":{"type":"exit"}})", {"missing field `agent`"}},
        {R"({"ws_session":"w","agent":"a","event":{"type":"exit"}})", {"missing field `driver`"}},
        {R"({"ws_session":"w","agent":"a","driver":"acp"})", {"missing field `event`"}},
        {R"({"ws_session":"w","agent":5,"driver":"acp","event":{"type":"exit"}})", {"`agent`", "AgentEnvelope"}},
        {R"({"ws_session":"w","agent_session_id":5,"agent":"a","driver":"acp","event":{"type":"exit"}})",
         {"`agent_session_id`"}},
        {R"({"ws_session":"w","ws_session":"v","agent":"a","driver":"acp","event":{"type":"exit"}})",
         {"duplicate field `ws_session`"}},
        {R"({"ws_session":"w","agent":"a","driver":"acp","event":{"type":"mode","id":"a","id":"b"}})",
         {"duplicate field `id`", "Mode"}},
        {R"({"ws_session":"w","agent":"a","driver":"acp","event":{"type":"plan","entries":[{"content":"c","content":"d","status":"s"}]}})",
         {"duplicate field `content`", "PlanEntry"}},
        {R"({"ws_session":"w","agent":"a","driver":"acp","event":{"type":"nope"}})", {"unknown variant `nope`"}},
        {R"([1])", {"AgentEnvelope"}},
    };
    for (const auto& c : cases) {
        auto read = AgentEnvelope::parse(c.text);
        ASSERT_FALSE(read) << c.text << " was accepted";
        for (const auto& fragment : c.says) EXPECT_THAT(read.error(), HasSubstr(fragment)) << c.text;
    }
    // Keys unknown to the envelope are skipped, and the key order is free.
    auto loose = AgentEnvelope::parse(
        R"({"event":)" + event + R"(,"x":1,"driver":"acp","agent":"a","ws_session":"w","x":2})");
    ASSERT_TRUE(loose) << loose.error();
    EXPECT_EQ(loose->ws_session, "w");
    // Neither key was in the text, so missing optional keys of the envelope read as empty.
    EXPECT_FALSE(loose->agent_session_id);
    EXPECT_FALSE(loose->raw);
}

TEST(AgentEventReader, ValueReaderCannotSeeRepeatsButChecksEverythingElse) {
    // A parsed object holds each key once, so repeats in the text are lost before from_json runs;
    // callers who must refuse them have to use parse. This value also lacks agent_session_id and
    // raw, which is allowed, so the missing id of the mode event is the one fault left to report.
    Json v = Json{{"ws_session", "w"}, {"agent", "a"}, {"driver", "acp"}, {"event", Json{{"type", "mode"}}}};
    auto read = AgentEnvelope::from_json(v);
    ASSERT_FALSE(read);
    EXPECT_THAT(read.error(), AllOf(HasSubstr("missing field `id`"), HasSubstr("Mode")));
}

// The envelope check's shortcut: a value it calls written must come back
// from the reader and writer unchanged, member order included; the shapes
// the writer never gives (or that the reader refuses) must not be called so.
TEST(AgentEvents, WrittenFormIsExactlyWhatTheRoundTripGivesBack) {
    // Ends right after the event key, so each row adds an event, the raw member and the closing
    // brace. Rows that test the envelope's own keys are written out in full.
    const std::string head = R"({"ws_session":"w","agent_session_id":null,"agent":"a","driver":"acp","event":)";
    struct Case {
        std::string text;
        // False does not mean that the reader refuses the value, just that the shortcut must not
        // claim it. Swapped keys, extra keys and a null priority can be read, but would be written
        // back differently. For tool_end, app and result are each optional but must hold something
        // other than null and stand in that order.
        bool written;
    } cases[] = {
        {head + R"({"type":"message","text":"x","thought":false},"raw":{"b":[1,2.5,"\u00e9"]}})", true},
        {head + R"({"type":"message","text":"x","thought":false},"raw":null})", true},
        {R"({"ws_session":"w","agent_session_id":"s1","agent":"","driver":"acp","event":{"type":"exit","reason":null},"raw":7})",
         true},
        {head + R"({"type":"message","thought":false,"text":"x"},"raw":null})", false},
        {head + R"({"type":"message","text":"x","thought":false,"extra":1},"raw":null})", false},
        {head + R"({"text":"x","type":"message","thought":false},"raw":null})", false},
        {head + R"({"type":"message","text":"x","thought":"no"},"raw":null})", false},
        {head + R"({"type":"message","text":"x"},"raw":null})", false},
        {head + R"({"type":"turn_start","prompt":"p","replay":true},"raw":null})", false},
        {head + R"({"type":"tool_start","id":null,"name":"n","title":null,"input":null},"raw":null})", true},
        {head + R"({"type":"tool_start","id":3,"name":"n","title":null,"input":{}},"raw":null})", false},
        {head + R"({"type":"tool_end","id":"t","name":"n","ok":true,"output":null},"raw":null})", true},
        {head + R"({"type":"tool_end","id":"t","name":"n","ok":true,"output":"o","app":{"uri":"u"},"result":{}},"raw":null})",
         true},
        {head + R"({"type":"tool_end","id":"t","name":"n","ok":true,"output":"o","result":[]},"raw":null})", true},
        {head + R"({"type":"tool_end","id":"t","name":"n","ok":true,"output":"o","app":null},"raw":null})", false},
        {head + R"({"type":"tool_end","id":"t","name":"n","ok":true,"output":"o","result":null},"raw":null})", false},
        {head + R"({"type":"tool_end","id":"t","name":"n","ok":true,"output":"o","result":1,"app":2},"raw":null})",
         false},
        {head + R"({"type":"tool_end","id":"t","name":"n","ok":true,"output":"o","app":1,"zzz":2},"raw":null})", false},
        {head + R"({"type":"tool_end","id":"t","name":"n","ok":true,"output":"o","zzz":2},"raw":null})", false},
        {head + R"({"type":"tool_end","id":"t","name":"n","ok":true},"raw":null})", false},
        {head + R"({"type":"plan","entries":[]},"raw":null})", true},
        {head + R"({"type":"plan","entries":[{"content":"c","status":"s"},{"content":"c","status":"s","priority":"high"}]},"raw":null})",
         true},
        {head + R"({"type":"plan","entries":[{"content":"c","status":"s","priority":null}]},"raw":null})", false},
        {head + R"({"type":"plan","entries":[{"content":"c","status":"s","priority":3}]},"raw":null})", false},
        {head + R"({"type":"plan","entries":[{"status":"s","content":"c"}]},"raw":null})", false},
        {head + R"({"type":"plan","entries":[1]},"raw":null})", false},
        {head + R"({"type":"mode","id":"plan"},"raw":null})", true},
        {head + R"({"type":"notice","kind":"commands","message":""},"raw":null})", true},
        {head + R"({"type":"question","request_id":null,"text":"q","options":["a"],"questions":null},"raw":null})", true},
        {head + R"({"type":"question","request_id":null,"text":"q","options":["a",1],"questions":null},"raw":null})",
         false},
        {head + R"({"type":"needs_permission","request_id":"r","tool":"t","detail":"d","input":[],"options":[{"id":"a","label":"b","kind":"k"}]},"raw":null})",
         true},
        {head + R"({"type":"needs_permission","request_id":"r","tool":"t","detail":"d","input":[],"options":[{"id":"a","label":"b"}]},"raw":null})",
         false},
        {head + R"({"type":"status","state":"done","msg":null,"progress":40},"raw":null})", false},
        {head + R"({"type":"nope"},"raw":null})", false},
        {head + R"({"type":"exit","reason":null}})", false},
        {R"({"ws_session":"w","agent_session_id":null,"agent":"a","driver":"acp","raw":null,"event":{"type":"exit","reason":null}})",
         false},
        {R"({"ws_session":"w","agent":"a","driver":"acp","event":{"type":"exit","reason":null},"raw":null})", false},
        {R"({"ws_session":"w","agent_session_id":5,"agent":"a","driver":"acp","event":{"type":"exit","reason":null},"raw":null})",
         false},
        {R"({"ws_session":"w","agent_session_id":null,"agent":"a","driver":"acp","event":{"type":"exit","reason":null},"raw":null,"x":1})",
         false},
        {R"(["w",null,"a","acp",{"type":"exit","reason":null},null])", false},
    };
    for (const auto& c : cases) {
        // Parsing keeps the member order of the text, which the rows with swapped keys depend on.
        const Json v = Json::parse(c.text);
        EXPECT_EQ(in_written_form(v), c.written) << c.text;
        // Asks the function again instead of using the expected flag, so a value wrongly called
        // written still goes through the round trip below and shows how it differs.
        if (!in_written_form(v)) continue;
        auto read = AgentEnvelope::from_json(v);
        ASSERT_TRUE(read) << c.text << ": " << read.error();
        // Texts are compared, so a change in member order fails as well as a change in content.
        EXPECT_EQ(read->to_json().dump(), v.dump()) << c.text;
    }
    // Everything the writer gives is in that form, but a terminal status.
    for (const auto& w : every_kind()) {
        // The session and raw are filled in here, unlike in the shared head of the rows above, so
        // that both forms of these members are covered.
        AgentEnvelope env{.ws_session = "w1", .agent_session_id = "s", .agent = "codex", .driver = "acp",
                          .event = w.event, .raw = Json{{"k", 1}}};
        // Status is the one kind for which false is expected, even when the value comes straight
        // from the writer; a caller then has to take the full path through the reader.
        EXPECT_EQ(in_written_form(env.to_json()), !std::holds_alternative<ev::Status>(w.event)) << w.text;
    }
}

// Keeps what was delivered and can be told to fail after it has done so.
class RecordingHost : public command::Host {
public:
    void deliver(command::Event event, const Json& payload) override {
        names.push_back(event);
        payloads.push_back(payload.dump());
        // Thrown after the recording, so a failed delivery still counts in names. The flag is not
        // cleared here and stays in force for later calls.
        if (fail_next) throw std::runtime_error("window gone");
    }
    std::vector<std::string> names;
    std::vector<std::string> payloads;
    bool fail_next = false;
};

TEST(AgentEvents, EmitSendsTheEnvelopeAsAgentEventAndSwallowsFailures) {
    RecordingHost host;
    AgentEnvelope env{.ws_session = "w", .agent_session_id = {}, .agent = "claude", .driver = "claude-pty",
                      .event = ev::Mode{.id = "plan"}, .raw = {}};
    emit(&host, env);
    ASSERT_EQ(host.names, std::vector<std::string>{"agent-event"});
    // The payload is the same envelope text that to_text gives, with nothing wrapped around it.
    EXPECT_EQ(host.payloads[0], env.to_text());

    host.fail_next = true;
    emit(&host, env);  // must not throw
    // Without a host there is nowhere to send the event, and the call must simply return.
    emit(nullptr, env);
    // Two and not one: the failing delivery was recorded before it threw, which shows that emit
    // did reach the host.
    EXPECT_EQ(host.names.size(), 2u);
}

TEST(StartRecords, ResultIsWrittenWithBothKeys) {
    // Empty members are written as null and not left out, so a reader finds both keys in every
    // result.
    EXPECT_EQ(StartResult{}.to_json().dump(), R"({"pid":null,"agent_session_id":null})");
    EXPECT_EQ((StartResult{.pid = 4242, .agent_session_id = "abc"}).to_json().dump(),
              R"({"pid":4242,"agent_session_id":"abc"})");
}

TEST(StartRecords, GuardDeniesExactKindsOnly) {
    Guard empty;
    // A guard without kinds denies nothing, not even the empty kind.
    for (const char* kind : {"edit", "execute", "", "read"}) EXPECT_FALSE(empty.denies(kind));
    // edits is set, yet the answer follows the list of kinds: "delete" is in it and is denied,
    // "execute" is not and passes. "Delete" passes too, since case counts, so callers must hand in
    // the kind in lower case as listed.
    Guard g{.role = "R", .kinds = {"edit", "delete", "move"}, .names = {}, .not_applied = {}, .edits = true};
    EXPECT_TRUE(g.denies("delete"));
    EXPECT_FALSE(g.denies("Delete"));
    EXPECT_FALSE(g.denies("execute"));
}

}  // namespace
}  // namespace corvex::agents
