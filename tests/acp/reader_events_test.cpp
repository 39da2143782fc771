// A connection's lines on their way to the front end, against the way they
// took before the envelope check let written envelopes through unchanged:
// every event read back by the contract's reader and rebuilt by its writer.
// Same events, same order, same refusals, over awkward updates.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "acp/conn.hpp"
#include "acp/driver.hpp"
#include "acp/updates.hpp"
#include "acp/wire.hpp"
#include "agents/events.hpp"
#include "support/event_host.hpp"

namespace corvex::acp {
namespace {

struct Seen {
    std::vector<std::string> events;  // the payloads' compact text
    std::string refusals;             // what the sink said on stderr
};

// The earlier way, step by step: sort, normalise, wrap, read, write.
Seen round_trip(const std::vector<std::string>& lines, const Json& sid) {
    ToolKinds tools;
    Seen out;
    for (const auto& line : lines) {
        Incoming msg = read_message(line);
        auto* note = std::get_if<NotificationMsg>(&msg);
        if (!note || note->method != "session/update") continue;
        Json update(nullptr);
        if (note->params.is_object() && note->params.contains("update")) update = note->params["update"];
        auto events = normalize_update(update, tools);
        for (std::size_t i = 0; i < events.size(); ++i) {
            const Json raw = i + 1 == events.size() ? update : Json(nullptr);
            const Json envelope = {{"ws_session", "ws-eq"}, {"agent_session_id", sid}, {"agent", "codex"},
                                   {"driver", "acp"}, {"event", events[i]}, {"raw", nullptr}};
            auto read = agents::AgentEnvelope::from_json(envelope);
            if (!read) {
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

Seen through_connection(const std::vector<std::string>& lines, const Json& sid) {
    test::EventHost host;
    auto conn = Conn::create(Conn::Options{.ws_session = "ws-eq", .agent = "codex", .sink = app_sink(&host)},
                             UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)), std::nullopt);
    if (sid.is_string()) **conn->agent_session_id.lock() = sid.get<std::string>();
    ::testing::internal::CaptureStderr();
    for (const auto& line : lines) conn->handle_line(line);
    Seen out;
    out.refusals = ::testing::internal::GetCapturedStderr();
    for (const auto& e : host.events()) {
        EXPECT_EQ(e.name, "agent-event");
        out.events.push_back(e.payload.dump());
    }
    return out;
}

std::string update_line(const std::string& update) {
    return R"({"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"s","update":)" + update + "}}";
}

TEST(ReaderEvents, TheSameEventsAndRefusalsAsTheCheckedRoundTrip) {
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
    lines.push_back(R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk",)"
                    "\"content\":{\"type\":\"text\",\"text\":\"bad \xff\xfe bytes\"}}}}");
    lines.push_back(R"({"method":"session/update","params":{"update":{"sessionUpdate":"plan","sessionUpdate":"mode"}}})");
    lines.push_back(R"({"method":"session/update"})");
    lines.push_back(R"({"method":"session/other","params":{"update":{"sessionUpdate":"plan"}}})");
    lines.push_back(R"({"id":9,"result":{"x":1}})");
    lines.push_back("not json");
    lines.push_back("");

    for (const Json& sid : {Json(nullptr), Json("sess-9")}) {
        const Seen want = round_trip(lines, sid);
        const Seen got = through_connection(lines, sid);
        EXPECT_EQ(got.events, want.events) << sid;
        EXPECT_EQ(got.refusals, want.refusals) << sid;
        // The table reaches both ways: events let through, and some refused.
        EXPECT_GE(want.events.size(), 20u);
        EXPECT_NE(want.refusals.find("PlanEntry"), std::string::npos) << want.refusals;
    }
}

}  // namespace
}  // namespace corvex::acp
