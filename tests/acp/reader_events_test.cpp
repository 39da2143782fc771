// A connection's lines on their way to the front end, against the way they
// took before the envelope check let written envelopes through unchanged:
// every event read back by the contract's reader and rebuilt by its writer.
// Same events, same order, same refusals, over awkward updates; and the text
// chunks written straight from their line against that same way.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "acp/app_sink.hpp"
#include "acp/conn.hpp"
#include "acp/driver.hpp"
#include "acp/updates.hpp"
#include "acp/wire.hpp"
#include "acp/written.hpp"
#include "agents/events.hpp"
#include "base/fd_io.hpp"
#include "base/json_raw.hpp"

namespace corvex::acp {
namespace {

// What one way made of the lines. A refused event is missing from events and shows up only in
// refusals, so two ways agree only when both members are equal.
struct Seen {
    std::vector<std::string> events;  // the payloads' compact text
    std::string refusals;             // what the sink said on stderr
};

// The earlier way, step by step: sort, normalise, wrap, read, write.
Seen round_trip(const std::vector<std::string>& lines, const Json& sid) {
    // One table serves all the lines, so a kind given by a tool_call is known when a later
    // tool_call_update with the same id arrives. The result therefore depends on the order of the
    // lines.
    ToolKinds tools;
    Seen out;
    for (const auto& line : lines) {
        Incoming msg = read_message(line);
        auto* note = std::get_if<NotificationMsg>(&msg);
        // Whatever is not a session/update notification yields neither an event nor a refusal.
        if (!note || note->method != "session/update") continue;
        // A notification without params or without update is not skipped: it goes on as null, and
        // normalize_update decides what that gives.
        Json update(nullptr);
        if (note->params.is_object() && note->params.contains("update")) update = note->params["update"];
        auto events = normalize_update(update, tools);
        for (std::size_t i = 0; i < events.size(); ++i) {
            // Only the last event of an update carries the raw update. With two events the first
            // has raw null and the second the whole update; a single event has it itself.
            const Json raw = i + 1 == events.size() ? update : Json(nullptr);
            // raw stays null while the contract's reader looks at the envelope and is put in after
            // the rebuild, so its content plays no part in this check.
            const Json envelope = {{"ws_session", "ws-eq"}, {"agent_session_id", sid}, {"agent", "codex"},
                                   {"driver", "acp"}, {"event", events[i]}, {"raw", nullptr}};
            auto read = agents::AgentEnvelope::from_json(envelope);
            if (!read) {
                // Spelled as the sink writes it to stderr, newline included, because the tests
                // compare the refusals as one text. A refusal drops this one event and the loop
                // goes on with the next; if the last event is refused, none carries the raw
                // update.
                out.refusals += "acp: event does not fit the adapter contract: " + read.error() + "\n";
                continue;
            }
            Json written = read->to_json();
            written["raw"] = raw;
            out.events.push_back(written.dump());
        }
    }
    return out;
}

// Keeps each payload's text as the front end would write it: a written
// envelope as it came, any other as its compact dump.
struct TextHost : command::Host {
    // Both kinds of delivery append to this one list, so the order of events is kept even when
    // written envelopes and values alternate.
    std::vector<std::string> texts;
    void deliver(command::Event name, const Json& payload) override {
        EXPECT_EQ(name, "agent-event");
        texts.push_back(payload.dump());
    }
    void deliver_written(command::Event name, std::string text) override {
        EXPECT_EQ(name, "agent-event");
        texts.push_back(std::move(text));
    }
};

// The same lines through the connection's reader, from a pipe: the lines
// that lie whole in a read are parsed where they lie. The reader's last
// event, the end of the output, is left out.
Seen through_reader(const std::vector<std::string>& lines, const Json& sid) {
    TextHost host;
    // What the connection itself writes goes to /dev/null, so no agent has to be there; the tests
    // look only at what reaches the host and at stderr.
    auto conn = Conn::create(Conn::Options{.ws_session = "ws-eq", .agent = "codex", .sink = app_sink(&host)},
                             UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), std::nullopt);
    // A null id leaves the connection's id unset, and the envelopes must then carry
    // agent_session_id as null.
    if (sid.is_string()) **conn->agent_session_id.lock() = sid.get<std::string>();
    // Joined into one stream, so where a read ends has nothing to do with where a line ends.
    std::string bytes;
    for (const auto& line : lines) bytes += line + "\n";
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    // Larger than a pipe holds, so written while the reader reads.
    std::thread writer([&] {
        EXPECT_TRUE(fd_io::write_all(write_end.get(), bytes, fd_io::Sink::Pipe));
        // Closing the write end is what ends the read loop: without it the reader would wait for
        // more bytes and never return.
        write_end.reset();
    });
    ::testing::internal::CaptureStderr();
    // Runs on this thread until the output ends. The host's texts are taken right after, so the
    // events must have been delivered by the time it returns.
    read_loop(conn, std::move(read_end));
    Seen out;
    out.refusals = ::testing::internal::GetCapturedStderr();
    // The thread uses bytes and write_end by reference, so it has to finish before they go out of
    // scope; destroying a std::thread that was not joined would also end the program.
    writer.join();
    out.events = std::move(host.texts);
    EXPECT_FALSE(out.events.empty());
    // The check repeats the expectation because a failed EXPECT does not leave the function, and
    // pop_back on an empty vector is undefined.
    if (!out.events.empty()) out.events.pop_back();
    return out;
}

// Hands each line straight to the connection, with no pipe and no read loop. So there is no
// end-of-output event to take off, and a difference that shows only in through_reader points to
// the reading.
Seen through_connection(const std::vector<std::string>& lines, const Json& sid) {
    TextHost host;
    auto conn = Conn::create(Conn::Options{.ws_session = "ws-eq", .agent = "codex", .sink = app_sink(&host)},
                             UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), std::nullopt);
    if (sid.is_string()) **conn->agent_session_id.lock() = sid.get<std::string>();
    ::testing::internal::CaptureStderr();
    for (const auto& line : lines) conn->handle_line(line);
    Seen out;
    out.refusals = ::testing::internal::GetCapturedStderr();
    out.events = std::move(host.texts);
    return out;
}

// Puts the update last and adds no whitespace, so the line ends with the update and two braces.
// That is the compact form whose update can be taken from the line as it lies.
std::string update_line(const std::string& update) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)" + update + "}}";
}

// Text chunks that look alike but not quite: the ones written from their line
// and the ones left to the general way.
const std::vector<std::string>& chunk_updates() {
    // The first three are written from their line, the rest are left. Parsing and dumping can
    // change a number's spelling: -0 comes out as 0, and the number of thirty digits as a
    // floating-point value. A repeated name keeps only its last value. The sixth update has -0
    // only inside a string and is left all the same. The others differ in form: text that is not a
    // string, content that is not text, or a user's chunk.
    static const std::vector<std::string> updates = {
        R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"why"}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\u0000\u001f\u007f\b\f\t\r\n\/ \ud83d\ude00 \u00e9 é"},"n":-3})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"text":"a \"long\" run of plain text, then \\","type":"text"},)"
        R"("x":[[],{},[1,[2,{"y":null}]],true,false,18446744073709551615,-9223372036854775808,0],"k\u0065y":"v"})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"half"},"n":1.5})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"zero"},"n":-0})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"zero"},"n":0,"m":"-0"})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"big"},"n":123456789012345678901234567890})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a","text":"b"}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"a"},"x":{"k":1,"k":2}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":7}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"image","text":"pic"}})",
        R"({"sessionUpdate":"agent_message_chunk","content":"text"})",
        R"({"sessionUpdate":"agent_message_chunk","sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"t"}})",
        R"({"sessionUpdate":"user_message_chunk","content":{"type":"text","text":"mine"}})",
    };
    return updates;
}

// Tool calls and plans written from their line (true) or left to the general
// way (false), each read with an empty kinds table.
const std::vector<std::pair<std::string, bool>>& tool_and_plan_updates() {
    // A true row must give exactly one accepted event in the general way, or there is nothing to
    // compare it with. The false rows go beyond the simple form: a fraction, a call that starts
    // out completed, an update still in progress, content other than a list of texts, _meta, or a
    // plan entry that is no object, has a number as its priority or repeats a name.
    static const std::vector<std::pair<std::string, bool>> updates = {
        {R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"read","title":"Read \"a\"","rawInput":{"p":[1,-2,{}]}})", true},
        {R"({"sessionUpdate":"tool_call","kind":"edit","title":7,"status":"pending"})", true},
        {R"({"sessionUpdate":"tool_call","toolCallId":"c1","rawInput":null})", true},
        {R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"read","rawInput":{"n":1.5}})", false},
        {R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"read","status":"completed"})", false},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[)"
         R"({"type":"content","content":{"type":"text","text":"one"}},{"type":"content","content":{"type":"text","text":""}},)"
         R"({"type":"content","content":{"type":"text","text":"two\t"}}]})", true},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","kind":"fetch","status":"failed","content":[],"rawOutput":"plain"})", true},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":{"b":[1,{"c":null}],"a":"é"}})", true},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":7,"status":"completed","rawOutput":[true,"x"]})", true},
        {R"({"sessionUpdate":"tool_call_update","status":"completed","rawOutput":null})", true},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":0.5})", false},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})", false},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"diff","path":"b"}]})", false},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"content",)"
         R"("content":{"type":"resource","resource":{"uri":"ui://x","mimeType":"text/html;profile=mcp-app"}}}]})", false},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","_meta":{"ui":{"resourceUri":"ui://x"}}})", false},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","rawOutput":{"_meta":{}}})", false},
        {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":{"type":"content"}})", false},
        {R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"done","priority":"high"},{},{"content":"b","priority":null}]})", true},
        {R"({"sessionUpdate":"plan","entries":"none"})", true},
        {R"({"sessionUpdate":"plan"})", true},
        {R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":3}]})", false},
        {R"({"sessionUpdate":"plan","entries":[1]})", false},
        {R"({"sessionUpdate":"plan","entries":[{"content":"a","content":"b"}]})", false},
    };
    return updates;
}

// The general way's one envelope for `line`, as its compact text; none when it gives another count.
std::optional<std::string> general_envelope(const std::string& line, const Json& sid) {
    // A list of one line means an empty kinds table, the same start the written way gets in the
    // test below.
    const Seen seen = round_trip({line}, sid);
    // A refusal also counts as no answer, so a caller cannot mistake the events that remain for
    // the full result.
    if (seen.events.size() != 1 || !seen.refusals.empty()) return std::nullopt;
    return seen.events[0];
}

TEST(ReaderEvents, ALineWrittenFromItselfIsTheEnvelopeTheGeneralWayHandsOn) {
    std::vector<std::string> lines;
    for (const auto& u : chunk_updates()) lines.push_back(update_line(u));
    // Around the update: the id, the method, the other members and the line's shape.
    const std::string chunk = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})";
    // An id of null still leaves this a notification, so the line is written. With the id 4 in the
    // next line it is a request and is left.
    lines.push_back(R"({"method":"session/update","id":null,"params":{"update":)" + chunk + "}}");
    lines.push_back(R"({"method":"session/update","id":4,"params":{"update":)" + chunk + "}}");
    // In this line and the next, a repeated name ends with a null update. The general way keeps
    // the last value, so writing the chunk that stands first would be wrong. The third line
    // repeats the same method and is left as well.
    lines.push_back(R"({"method":"session/update","params":{"update":)" + chunk + R"(},"params":{"update":null}})");
    lines.push_back(R"({"method":"session/update","params":{"update":)" + chunk + R"(,"update":null}})");
    lines.push_back(R"({"method":"session/update","method":"session/update","params":{"update":)" + chunk + "}}");
    lines.push_back(R"({"method":"session/update","jsonrpc":{"a":[1.5]},"params":{"update":)" + chunk + "}}");
    lines.push_back(R"({"method":"session/update","params":{"sessionId":{"a":1,"a":2},"update":)" + chunk + "}}");
    // A hundred nested arrays go past the nesting limit that is measured further down.
    lines.push_back(R"({"method":"session/update","params":{"update":)" + chunk + R"(,"x":)" + std::string(100, '[') +
                    std::string(100, ']') + "}}");
    // Whitespace around the message does not stop it from being written; the bare x after a
    // finished message, further down, does.
    lines.push_back(" \t" + update_line(chunk) + "\r");
    // The byte 0xff cannot occur in UTF-8, so this text may not be copied into an envelope as it
    // stands.
    lines.push_back(R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk",)"
                    "\"content\":{\"type\":\"text\",\"text\":\"bad \xff bytes\"}}}}");
    lines.push_back(update_line(chunk) + " x");
    // Lines without escapes whose update is not where a compact line ends it,
    // or that are not compact: the update is written, not taken from the line.
    lines.push_back(R"({"params":{"update":)" + chunk + R"(},"method":"session/update"})");
    lines.push_back(R"({"method":"session/update","params":{"update":)" + chunk + R"(,"sessionId":"s"}})");
    lines.push_back(R"({"method": "session/update", "params": {"update": {"sessionUpdate": "agent_message_chunk",)"
                    R"( "content": {"type": "text", "text": "hi"}}}})");
    // An otherwise plain compact line with -0 in its update: copied as it lies it would keep -0
    // where the general way's dump has 0, so it is left.
    lines.push_back(R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk",)"
                    R"("content":{"type":"text","text":"hi"},"n":-0}}})");

    // Which lines the connection writes itself: the rest take the general way.
    std::vector<bool> written = {true,  true,  true,  false, false, false, false, false, false, false,
                                 false, false, false, false, true,  false, false, false, false, false,
                                 false, false, true,  false, false, true,  true,  true,  false};
    // Compact lines without escapes, whose update is taken as it lies: objects
    // nested beside it, numbers at their edges, and members and nesting up to
    // the limits and one past them.
    const auto nested = [](std::size_t levels) {
        // The line, params and the update are three open levels before x begins. 61 arrays make 64
        // levels and are still written; 62 make 65 and are not.
        return update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"d"},"x":)" +
                           std::string(levels, '[') + std::string(levels, ']') + "}");
    };
    const auto members = [](std::size_t count) {
        std::string update = R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"m"})";
        // The update starts with two members, so counting from 2 adds count - 2 more. 32 gives k2
        // to k31 and 32 members in all, which is still written; 33 is left.
        for (std::size_t i = 2; i < count; ++i) update += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
        return update_line(update + "}");
    };
    for (const auto& [line, written_here] : std::vector<std::pair<std::string, bool>>{
             {R"({"jsonrpc":{"a":{"b":[1,{"c":2}]}},"method":"session/update","params":{"sessionId":{"x":[1,{"y":"z"}]},)"
              R"("update":)" + chunk + "}}", true},
             {update_line(R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"n"},)"
                          R"("x":[18446744073709551615,-9223372036854775808,0,-1,9,10,99,100,{"y":{"z":[{}]}}]})"),
              true},
             {nested(61), true},
             {nested(62), false},
             {members(32), true},
             {members(33), false},
         }) {
        lines.push_back(line);
        // The two vectors are paired by position, so each new line needs its flag in the same
        // step.
        written.push_back(written_here);
    }
    for (const auto& [update, written_here] : tool_and_plan_updates()) {
        lines.push_back(update_line(update));
        written.push_back(written_here);
    }
    // Stops the test on a wrong count, since the loop below reads written[i] for every line.
    ASSERT_EQ(written.size(), lines.size());
    // Once without an id and once with one that holds a quote, which has to be escaped in the
    // envelope's head.
    for (const std::optional<std::string>& sid : {std::optional<std::string>(), std::optional<std::string>("s\"9")}) {
        const Json sid_value = sid ? Json(*sid) : Json(nullptr);
        const EnvelopeHead head{.ws_session = "ws-eq", .agent_session_id = sid ? &*sid : nullptr, .agent = "codex"};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            // A fresh table for each line, because general_envelope starts with an empty one too.
            // A shared table would let the kind of one tool call show up in the envelope of a
            // later line.
            ToolKinds tools;
            const auto text = written_update_envelope(lines[i], head, tools);
            EXPECT_EQ(text.has_value(), written[i]) << lines[i];
            // Read where it lies, before bytes that would close or extend it.
            std::string padded = lines[i];
            while (padded.size() < lines[i].size() + kLinePadding) padded += R"(0"\]}, "x":[1e)";
            // A table of its own, so that the second call does not see what the first one stored.
            ToolKinds padded_tools;
            // The view ends where the line ends, but the bytes behind it exist and hold a digit, a
            // quote, a backslash and closing brackets. Reading on past the end unnoticed would
            // lengthen a number or close an object that the line left open. The result must match
            // that of the first call, also for lines that are not written.
            EXPECT_EQ(written_update_envelope(std::string_view(padded).substr(0, lines[i].size()), head, padded_tools,
                                              LineRoom::Padded),
                      text)
                << lines[i];
            // The text alone would not show a kind that was wrongly stored or forgotten; that
            // would surface only on a later line.
            EXPECT_EQ(padded_tools, tools) << lines[i];
            // Without a text there is no envelope to compare: for such a line it counts only that
            // it was left and that both calls agree.
            if (!text) continue;
            const auto want = general_envelope(lines[i], sid_value);
            ASSERT_TRUE(want) << lines[i];
            // The same value, and even the same spelling as the writer's.
            EXPECT_EQ(Json::parse(*text), Json::parse(*want)) << lines[i];
            EXPECT_EQ(*text, *want) << lines[i];
        }
    }
}

// The names at the head of each written envelope are those of its own line,
// however the names change from one line to the next; a name that is not
// strict UTF-8 leaves the line to the general way.
TEST(ReaderEvents, EachWrittenEnvelopeCarriesItsOwnLinesNames) {
    // One line serves all the cases, so a difference between their envelopes can come only from
    // the head.
    const std::string line =
        update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})");
    // y needs escapes for its quote and its newline; bad ends in a byte that cannot occur in
    // UTF-8.
    const std::string x = "x", y = "y\"\n", bad = "s\xff";
    struct Case {
        EnvelopeHead head;
        bool written;
    };
    // The order matters. In the first rows at most one name changes at a time, one head comes
    // twice running, and a head that cannot be written stands between two equal ones, so a name
    // wrongly kept from an earlier call would show. The byte \xc3 starts a sequence of two, and
    // \xe2\x82 are the first two bytes of three: both sequences are cut short.
    const std::vector<Case> cases = {
        {{.ws_session = "a", .agent_session_id = nullptr, .agent = "c"}, true},
        {{.ws_session = "a", .agent_session_id = &x, .agent = "c"}, true},
        {{.ws_session = "a", .agent_session_id = &y, .agent = "c"}, true},
        {{.ws_session = "a", .agent_session_id = &y, .agent = "c"}, true},
        {{.ws_session = "b\t", .agent_session_id = &y, .agent = "c"}, true},
        {{.ws_session = "b\t", .agent_session_id = &y, .agent = "d"}, true},
        {{.ws_session = "b\t", .agent_session_id = &bad, .agent = "d"}, false},
        {{.ws_session = "b\t", .agent_session_id = &y, .agent = "d"}, true},
        {{.ws_session = "a\xc3", .agent_session_id = nullptr, .agent = "c"}, false},
        {{.ws_session = "a", .agent_session_id = nullptr, .agent = "\xe2\x82"}, false},
        {{.ws_session = "a", .agent_session_id = nullptr, .agent = "c"}, true},
    };
    for (const auto& c : cases) {
        ToolKinds tools;
        const auto text = written_update_envelope(line, c.head, tools);
        ASSERT_EQ(text.has_value(), c.written) << c.head.ws_session << " " << c.head.agent;
        if (!text) continue;
        // The members stand in the order the envelope has them, since the dump is compared as
        // text.
        const Json want_head = {{"ws_session", std::string(c.head.ws_session)},
                                {"agent_session_id", c.head.agent_session_id ? Json(*c.head.agent_session_id) : Json()},
                                {"agent", std::string(c.head.agent)},
                                {"driver", "acp"}};
        const std::string dumped = want_head.dump();
        // Without its last character, the closing brace, the dumped head must be a prefix of the
        // envelope, which goes on with its next member at that place.
        EXPECT_EQ(text->substr(0, dumped.size() - 1), dumped.substr(0, dumped.size() - 1)) << *text;
    }
}

// The application sink hands a written envelope to the host as text; a host
// that does not splice text (here one that only keeps values) gets its value.
TEST(ReaderEvents, AConnectionOnTheApplicationSinkWritesPlainChunks) {
    // Keeps the two kinds of delivery apart, to show that the envelope arrives as text and that no
    // value comes along with it.
    struct Splicing : command::Host {
        std::vector<Json> payloads;
        std::vector<std::string> texts;
        void deliver(command::Event, const Json& payload) override { payloads.push_back(payload); }
        void deliver_written(command::Event, std::string text) override { texts.push_back(std::move(text)); }
    } splicing;
    // Overrides only deliver, so a written envelope reaches it through what command::Host does by
    // default.
    struct Keeping : command::Host {
        std::vector<Json> payloads;
        void deliver(command::Event, const Json& payload) override { payloads.push_back(payload); }
    } keeping;
    const std::string line =
        update_line(R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hi"}})");
    // No session id is set on the connections below, hence the null.
    const Json want = Json::parse(*general_envelope(line, nullptr));
    // The element type is written out because the two pointers have different types, from which no
    // common list type could be deduced.
    for (command::Host* host : std::initializer_list<command::Host*>{&splicing, &keeping}) {
        auto conn = Conn::create(Conn::Options{.ws_session = "ws-eq", .agent = "codex", .sink = app_sink(host)},
                                 UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), std::nullopt);
        // Checked before the line is handled: a connection that did not know its sink takes text
        // would fail the checks on texts further down without showing why.
        ASSERT_TRUE(conn->sink_takes_written);
        conn->handle_line(line);
    }
    EXPECT_TRUE(splicing.payloads.empty());
    ASSERT_EQ(splicing.texts.size(), 1u);
    EXPECT_EQ(Json::parse(splicing.texts[0]), want);
    ASSERT_EQ(keeping.payloads.size(), 1u);
    // The payload must be an ordinary value and not one that wraps the written text; the
    // comparison after it then covers its content.
    EXPECT_FALSE(json_raw::written_text(keeping.payloads[0]));
    EXPECT_EQ(keeping.payloads[0], want);
    // Any other sink gets values, as before.
    auto plain = Conn::create(Conn::Options{.ws_session = "w", .agent = "a",
                                            .sink = [](const std::string&, Json) {}},
                              UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), std::nullopt);
    EXPECT_FALSE(plain->sink_takes_written);
}

TEST(ReaderEvents, TheSameEventsAndRefusalsAsTheCheckedRoundTrip) {
    // The order is part of the input, as one kinds table runs through all the rows. c6 is opened
    // as execute and completed twice, so its second end comes after the kind was forgotten. c7 is
    // opened as read, but the update that ends it names fetch. c8 ends with a diff and then once
    // more with plain output.
    const std::vector<std::string> updates = {
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"Looking at the loop."}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\u00e9\u2028 \"q\" \\ \n"}})",
        R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"resource_link","uri":"file:///a"}})",
        R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":""}})",
        R"({"sessionUpdate":"user_message_chunk","content":{"type":"resource","resource":{"text":"old"}}})",
        R"({"sessionUpdate":"tool_call","toolCallId":"c1","kind":"read","title":"Read a","rawInput":{"path":"a","n":1.5e3}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"in_progress"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[)"
        R"({"type":"content","content":{"type":"text","text":"one"}},{"type":"diff","path":"b"},)"
        R"({"type":"terminal","terminalId":"t"},{"type":"content","content":{"type":"image"}}]})",
        R"({"sessionUpdate":"tool_call","toolCallId":"c2","status":"failed","rawInput":null,"rawOutput":{"b":1,"a":[2]}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c3","status":"completed","rawOutput":"plain"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c4","status":"completed","content":[{"type":"content",)"
        R"("content":{"type":"resource","resource":{"uri":"ui://chart","mimeType":"Text/HTML; profile=mcp-app",)"
        R"("text":"<p>hi</p>"}}}],"rawOutput":{"structuredContent":{"k":[1,2]}}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c5","status":"failed","_meta":{"ui":{"resourceUri":"ui://x"}}})",
        R"({"sessionUpdate":"tool_call","kind":"edit","title":7,"rawInput":[1]})",
        // Kinds remembered from the call to its end, and forgotten there.
        R"({"sessionUpdate":"tool_call","toolCallId":"c6","kind":"execute","rawInput":{"cmd":["ls","-l"]}})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c6","status":"completed","content":[)"
        R"({"type":"content","content":{"type":"text","text":"a"}},{"type":"content","content":{"type":"text","text":"b"}}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c6","status":"completed"})",
        R"({"sessionUpdate":"tool_call","toolCallId":"c7","kind":"read","status":"pending"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c7","kind":"fetch","status":"failed","rawOutput":[1,{"e":"x"}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c7","status":"completed","rawOutput":null})",
        R"({"sessionUpdate":"tool_call","toolCallId":"c8","kind":"read"})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c8","status":"completed","content":[{"type":"diff","path":"d"}]})",
        R"({"sessionUpdate":"tool_call_update","toolCallId":"c8","status":"completed","rawOutput":"again"})",
        R"({"sessionUpdate":"plan","entries":[{"content":"a","status":"done","priority":"high"}]})",
        R"({"sessionUpdate":"plan","entries":[{},{"content":"a","status":"done"}]})",
        R"({"sessionUpdate":"plan","entries":[{"content":"a","priority":3}]})",
        R"({"sessionUpdate":"plan","entries":"none"})",
        R"({"sessionUpdate":"current_mode_update","currentModeId":"ask","modeId":"plan"})",
        R"({"sessionUpdate":"current_mode_update"})",
        R"({"sessionUpdate":"available_commands_update","availableCommands":[{"name":"A"},{"x":1},{"name":"B"}]})",
        R"({"sessionUpdate":"config_option_update","x":1})",
        R"({"sessionUpdate":""})",
        R"({"sessionUpdate":7})",
        R"(["sessionUpdate"])",
        R"(null)",
    };
    std::vector<std::string> lines;
    for (const auto& u : updates) lines.push_back(update_line(u));
    // Lines that are not updates, or barely: nothing, or the update as it parses.
    lines.push_back("  " + update_line(updates[0]) + " \r");
    // The bytes 0xff and 0xfe cannot occur in UTF-8. The test does not say what becomes of them,
    // only that both ways treat the line alike.
    lines.push_back(R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk",)"
                    "\"content\":{\"type\":\"text\",\"text\":\"bad \xff\xfe bytes\"}}}}");
    // The name is repeated, so the last value, mode, is the one that counts.
    lines.push_back(R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan","sessionUpdate":"mode"}}})");
    // Without params this goes on as a null update. The two lines after it, another method and a
    // response, must give nothing at all.
    lines.push_back(R"({"method":"session/update"})");
    lines.push_back(R"({"method":"session/other","params":{"update":{"sessionUpdate":"plan"}}})");
    lines.push_back(R"({"id":9,"result":{"x":1}})");
    lines.push_back("not json");
    lines.push_back("");

    // Here the rows of both tables share one kinds table with the lines before them and use some
    // of the same ids, such as c1, while the test of written lines gives each row an empty table.
    for (const auto& u : chunk_updates()) lines.push_back(update_line(u));
    for (const auto& u : tool_and_plan_updates()) lines.push_back(update_line(u.first));

    // Without an id and with one, so that both forms of agent_session_id are compared.
    for (const Json& sid : {Json(nullptr), Json("sess-9")}) {
        const Seen want = round_trip(lines, sid);
        const Seen got = through_connection(lines, sid);
        EXPECT_EQ(got.events, want.events) << sid;
        EXPECT_EQ(got.refusals, want.refusals) << sid;
        // Many times over, so that lines also cross the reader's reads.
        std::vector<std::string> many;
        for (int i = 0; i < 40; ++i) many.insert(many.end(), lines.begin(), lines.end());
        // Worked out anew over all 40 copies instead of repeating want, since a kind still stored
        // at the end of one copy is known at the start of the next.
        const Seen many_want = round_trip(many, sid);
        const Seen read = through_reader(many, sid);
        // If this fails while the direct comparison above passes, the cause lies in how the reader
        // puts lines together or in what one copy leaves for the next.
        EXPECT_EQ(read.events, many_want.events) << sid;
        EXPECT_EQ(read.refusals, many_want.refusals) << sid;
        // The table reaches both ways: events let through, and some refused.
        EXPECT_GE(want.events.size(), 20u);
        // Without a refusal in the table, two empty texts would compare as equal and show nothing.
        // The name comes from refused plan entries, such as one whose priority is a number.
        EXPECT_NE(want.refusals.find("PlanEntry"), std::string::npos) << want.refusals;
    }
}

}  // namespace
}  // namespace corvex::acp
