// Answer cases of the agent runtime core's commands (support/answer_cases.hpp).
// A driven session is the shared fake ACP agent (tests/fakes/acp-agent)
// installed as Gemini CLI, started by the person.
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

void gemini(AnswerPlace& place) { link_fake(place, "acp-agent", "gemini"); }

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
    {.command = "models_catalog", .payload = R"({"force": false})"},
    {.command = "agent_help"},
    {.command = "agent_profiles"},
    {.command = "agent_tui_line", .payload = R"({"agent": "gemini", "id": "ws-sweep-0001"})"},
    {.command = "auto_answer_load"},
    {.command = "auto_answer_save", .payload = R"({"json": "{\"v\": 2, \"settings\": {\"on\": false, \"minutes\": 30}, \"taken\": []}"})"},
}};

}  // namespace
}  // namespace corvex::test
