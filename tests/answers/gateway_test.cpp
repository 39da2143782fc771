// Answer cases of gateway capabilities, health and context controls (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// The companion's service offers the provider check, which finds Jira
// connected or not (then nothing is stored).
void provider_checks(AnswerPlace& p, bool connected) {
    p.companion().scenario(
        {{"service", {{"capabilities", {{"kind", "capabilities"}, {"version", "9.9.9"}, {"routes", Json::array()},
                                        {"commands", {{"provider", {"check"}}}}}}}},
         {"cli", {{{"args", {"provider", "check"}}, {"match", "prefix"}, {"json", {{"connected", connected}, {"provider", "jira"}}}}}}});
    p.companion().start_service();
}

const AnswerCases g_gateway_cases{{
    {.command = "context_checkpoints", .payload = R"({"cwd": "$REPO"})"},
    {.command = "context_cost", .payload = R"({"id": "sweep"})"},
    {.command = "context_overlays", .payload = R"({"cwd": "$REPO"})"},
    {.command = "context_receipts", .payload = R"({"ids": []})"},
    {.command = "context_session", .payload = R"({"id": "sweep"})"},
    {.command = "context_task_trace", .payload = R"({"cwd": "$REPO", "number": 1})"},
    {.command = "cv_health"},
    {.command = "cv_instance_changed"},
    {.command = "cv_posture"},
    {.command = "cv_services"},
    {.command = "cv_versions"},
    {.command = "intel_caps"},
    {.command = "intel_enforced_policy"},
    {.command = "intel_policies", .payload = R"({"cwd": "$REPO"})"},
    {.command = "intel_providers", .payload = R"({"cwd": "$REPO"})"},
    {.command = "savings_month", .payload = R"({"month": "sweep", "today": "sweep"})"},
    {.command = "crash_reports_status"},
    {.command = "crash_reports_set", .payload = R"({"enabled": false})"},
    {.command = "crash_report_send", .payload = R"({"report": {"kind": "error"}})"},
    {.command = "cv_quiet_action", .payload = R"({"action": "proxy-stop"})", .prepare = [](AnswerPlace& p) { p.companion(); }},
    {.command = "cv_export", .payload = R"({"parent": "$ROOT", "name": "corvex-evidence-1"})",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario({{"cli", {{{"args", {"evidence-export"}}, {"match", "prefix"},
                                               {"json", {{"output", (p.root() / "corvex-evidence-1").string()},
                                                         {"files", Json::array()}}}}}}});
         }},
    {.command = "context_checkpoint", .payload = R"({"cwd": "$REPO", "action": "snapshot", "message": "Before the change"})",
     .prepare = [](AnswerPlace& p) { answer_calls(p, "Checkpoint saved.\n"); }},
    {.command = "context_control", .payload = R"({"cwd": "$REPO", "action": "pin", "target": "src/main.ts"})",
     .prepare = [](AnswerPlace& p) { answer_calls(p, "Pinned src/main.ts.\n"); }},
    {.command = "intel_read", .payload = R"({"cwd": "$REPO", "tool": "ctx_compose", "args": {}})",
     .prepare = [](AnswerPlace& p) { answer_calls(p, "{\"kind\": \"compose\", \"text\": \"A summary.\"}\n"); }},
    {.command = "intel_knowledge",
     .payload = R"({"cwd": "$REPO", "verb": "remember", "args": {"value": "The tests run with vitest.", "category": "testing", "key": "runner"}})",
     .prepare = [](AnswerPlace& p) { answer_calls(p, "Remembered testing/runner.\n"); }},
    {.command = "intel_provider_check", .payload = R"({"cwd": "$REPO", "id": "jira"})",
     .prepare = [](AnswerPlace& p) { provider_checks(p, true); }},
    {.command = "intel_provider_connect",
     .payload = R"({"cwd": "$REPO", "id": "jira", "pairs": [["JIRA_TOKEN", "t"], ["JIRA_URL", "https://jira.example.com"]]})",
     .prepare = [](AnswerPlace& p) { provider_checks(p, false); }},
    {.command = "savings_export", .payload = R"({"month": "2026-01", "today": "2026-01-15"})",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario(
                 {{"cli", {{{"args", {"stats", "json"}},
                            {"json", {{"days", {{{"date", "2026-01-02"}, {"tokens_sent", 100}, {"tokens_saved", 40}}}}}}}}}});
         }},
}};

}  // namespace
}  // namespace corvex::test
