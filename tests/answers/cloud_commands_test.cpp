// Answer cases of cloud, task and knowledge command surface (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_cloud_commands_cases{{
    {.command = "cloud_run_caps"},
    {.command = "cloud_run_events", .payload = R"({"id": "sweep"})"},
    {.command = "cloud_run_fetch", .payload = R"({"id": "sweep"})"},
    {.command = "cloud_run_list"},
    {.command = "cloud_run_start", .payload = R"({"cwd": "$REPO", "task": "sweep", "agent": "sweep", "access": "sweep", "yes": false})"},
    {.command = "cloud_run_status", .payload = R"({"id": "sweep"})"},
    {.command = "cloud_run_stop", .payload = R"({"id": "sweep"})"},
    {.command = "cloud_status"},
    {.command = "cloud_task_show", .payload = R"({"cwd": "$REPO", "number": 1})"},
    {.command = "cloud_tasks", .payload = R"({"cwd": "$REPO"})"},
    {.command = "cloud_vault_proof", .payload = R"({"cwd": "$REPO"})"},
    {.command = "computer_name"},
    {.command = "local_tasks", .payload = R"({"cwd": "$REPO"})"},
    {.command = "local_tasks", .payload = R"({"cwd": "$REPO", "linked": true})", .name = "linked"},
    {.command = "logbook_memory"},
    {.command = "logbook_query"},
    {.command = "pipelines_poll", .payload = R"({"cwd": "$REPO", "auto": false})"},
    {.command = "queen_vault_state"},
    {.command = "task_act", .payload = R"({"cwd": "$REPO", "verb": "sweep", "number": 1})"},
    {.command = "task_bring", .payload = R"({"cwd": "$REPO", "vault": "sweep"})"},
    {.command = "task_caps"},
    {.command = "task_priority", .payload = R"({"cwd": "$REPO", "local": false, "number": 1, "priority": "sweep"})"},
    {.command = "worker_resume"},
    {.command = "worker_state"},
    {.command = "ws_info"},
    {.command = "instance_version",
     .prepare = [](AnswerPlace& p) { p.companion().scenario({{"cli", {{{"args", {"--version"}}, {"stdout", "COR-VEX 2.4.1 (abc)\n"}}}}}); }},
    {.command = "cloud_task_propose", .payload = R"({"cwd": "$REPO", "title": "Fix the login", "acceptance": "It works"})",
     .prepare = [](AnswerPlace& p) { p.companion().scenario({{"tasks", {{"vault", "team/app"}, {"shared", Json::array()}}}}); }},
    {.command = "local_task_propose", .payload = R"({"cwd": "$REPO", "title": "Fix the login", "acceptance": "It works"})",
     .prepare = [](AnswerPlace& p) { p.companion().scenario({{"tasks", {{"vault", "team/app"}, {"shared", Json::array()}}}}); }},
}};

}  // namespace
}  // namespace corvex::test
