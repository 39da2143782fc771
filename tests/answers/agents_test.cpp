// Answer cases of the agent runtime core's commands (support/answer_cases.hpp).
// A driven session is the shared fake ACP agent (tests/fakes/acp-agent)
// installed as Gemini CLI, started by the person.
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"

namespace corvex::test {
namespace {

void gemini(AnswerPlace& place) { link_fake(place, "acp-agent", "gemini"); }

// The agent asks leave for an edit in its first turn and ends the turn once
// the app has answered the ask (the app's id for it: "perm-7").
void gemini_asks(AnswerPlace& place) {
    gemini(place);
    const Json options = Json::array({{{"optionId", "allow-1"}, {"name", "Allow"}, {"kind", "allow_once"}},
                                      {{"optionId", "reject-1"}, {"name", "Reject"}, {"kind", "reject_once"}}});
    const Json ask = {{"jsonrpc", "2.0"},
                      {"id", 7},
                      {"method", "session/request_permission"},
                      {"params",
                       {{"sessionId", "sess-1"},
                        {"toolCall", {{"kind", "edit"}, {"title", "Edit src/main.ts"}}},
                        {"options", options}}}};
    const Json turn = Json::array({{{"send", ask}}, {{"await_reply", 7}}, {{"reply", {{"stopReason", "end_turn"}}}}});
    const Json scenario = {{"on", {{"session/prompt", turn}}}};
    const fs::path file = place.root() / "asks.json";
    write_file(file, scenario.dump());
    place.env("FAKE_ACP_SCENARIO", file.string());
}

// Until the app has shown the person the agent's ask.
void ask_shown(AnswerPlace& place) {
    place.event_where("agent-event", [](const Json& payload) {
        return payload.dump().find("\"needs_permission\"") != std::string::npos;
    });
}

const AnswerStep kStart{"agent_start", R"({"id": "ws-sweep-0001", "agent": "gemini", "cwd": "$REPO", "person": true})"};

const AnswerCases g_agents_cases{{
    {.command = "agent_start",
     .payload = R"({"id": "ws-sweep-0001", "agent": "gemini", "cwd": "$REPO", "person": true, "prompt": "hello"})",
     .prepare = gemini},
    {.command = "agent_prompt", .payload = R"({"id": "ws-sweep-0001", "text": "and now?"})", .before = {kStart},
     .prepare = gemini},
    {.command = "agent_cancel", .payload = R"({"id": "ws-sweep-0001"})", .before = {kStart}, .prepare = gemini},
    {.command = "agent_set_mode", .payload = R"({"id": "ws-sweep-0001", "mode": "default"})", .before = {kStart},
     .prepare = gemini},
    {.command = "agent_stop", .payload = R"({"id": "ws-sweep-0001"})", .before = {kStart}, .prepare = gemini},
    {.command = "agent_set_role", .payload = R"({"id": "ws-sweep-0001", "agent": "gemini", "role": "researcher"})",
     .before = {kStart}, .prepare = gemini},
    {.command = "agent_respond", .payload = R"({"id": "ws-sweep-0001", "requestId": "perm-7", "optionId": "allow-1"})",
     .before = {{"agent_start",
                 R"({"id": "ws-sweep-0001", "agent": "gemini", "cwd": "$REPO", "person": true, "prompt": "edit it"})",
                 ask_shown}},
     .prepare = gemini_asks},
    {.command = "models_catalog", .payload = R"({"force": false})"},
    {.command = "agent_help"},
    {.command = "agent_profiles"},
    {.command = "agent_tui_line", .payload = R"({"agent": "gemini", "id": "ws-sweep-0001"})"},
    // An id that is no agent session's is never put in a command line.
    {.command = "agent_tui_line", .payload = R"({"agent": "gemini", "id": "-rf"})", .name = "not_an_id"},
    {.command = "auto_answer_load"},
    {.command = "auto_answer_save", .payload = R"({"json": "{\"v\": 2, \"settings\": {\"on\": false, \"minutes\": 30}, \"taken\": []}"})"},
}};

}  // namespace
}  // namespace corvex::test
