// Answer cases of cloud, task and knowledge command surface (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// The companion's command line offers cloud runs, and knows run "run_0123456789abcdef".
void cloud_runs_offered(AnswerPlace& p) {
    // One run object feeds both the list and the single-run answers, so id, state and task agree
    // across them. The payloads of the "offered" cases write the same id out by hand and must
    // change with it.
    const Json run = {{"id", "run_0123456789abcdef"}, {"state", "running"}, {"task", "Fix the login"}};
    // Builds a single-run answer by adding the kind to the run's own fields: doc("run.ack") gives
    // id, state, task and kind side by side. Capturing by reference is fine here because the
    // lambda is called only within this function.
    auto doc = [&](const char* kind) {
        // Works on a copy, so the run placed in the "run.list" answer stays without a kind.
        Json d = run;
        d["kind"] = kind;
        return d;
    };
    // The last entry, the single word "run" with a prefix match, is the widest: it would also fit
    // "run list", "run events" and "run --cloud", which stand before it with answers of their own.
    // Status, stop and fetch have no entry and fall to it, so a stop is answered with a
    // "run.status" document whose state is still "running". A new verb with its own answer belongs
    // above it.
    p.companion().scenario(
        {{"cli", Json::array({{{"args", {"capabilities", "--json"}},
                               {"json", {{"kind", "capabilities"},
                                         {"commands", {{"run", {"list", "status", "events", "stop", "fetch"}}}}}}},
                              {{"args", {"run", "list"}}, {"match", "prefix"},
                               {"json", {{"kind", "run.list"}, {"runs", Json::array({run})}}}},
                              {{"args", {"run", "events"}}, {"match", "prefix"},
                               {"json", {{"kind", "run.events"}, {"events", Json::array()}, {"next", 0}}}},
                              {{"args", {"run", "--cloud"}}, {"match", "prefix"}, {"json", doc("run.ack")}},
                              {{"args", {"run"}}, {"match", "prefix"}, {"json", doc("run.status")}}})}});
}

// The companion's worker mode is on, over two vaults.
void worker_on(AnswerPlace& p) {
    // None of these entries asks for a prefix match. A prefix match on "cloud worker status" would
    // also take in the call with "--json", which has its own entry and is left to the fake's
    // built-in answer.
    p.companion().scenario(
        {{"cli", Json::array({{{"args", {"cloud", "worker", "status"}},
                               {"stdout", "Worker mode: active\nOpted in: 2 vaults\nTasks today: 1 of 5\n"}},
                              {{"args", {"cloud", "worker", "status", "--json"}}, {"builtin", true}},
                              {{"args", {"cloud", "worker", "resume"}}, {"stdout", "Worker mode resumed.\n"}}})}});
}

// Every command here comes back in the table below without a name and without a scripted
// companion. The names "offered", "on", "shown" and "brought" keep the pairs apart.
const AnswerCases g_cloud_commands_read_cases{{
    {.command = "cloud_run_list", .name = "offered", .prepare = cloud_runs_offered},
    {.command = "cloud_run_status", .payload = R"({"id": "run_0123456789abcdef"})", .name = "offered", .prepare = cloud_runs_offered},
    {.command = "cloud_run_events", .payload = R"({"id": "run_0123456789abcdef"})", .name = "offered", .prepare = cloud_runs_offered},
    {.command = "cloud_run_stop", .payload = R"({"id": "run_0123456789abcdef"})", .name = "offered", .prepare = cloud_runs_offered},
    {.command = "cloud_run_fetch", .payload = R"({"id": "run_0123456789abcdef"})", .name = "offered", .prepare = cloud_runs_offered},
    {.command = "cloud_run_start",
     .payload = R"({"cwd": "$REPO", "task": "Fix the login", "agent": "claude", "access": "own", "yes": false})",
     .name = "offered", .prepare = cloud_runs_offered},
    {.command = "worker_state", .payload = R"({"cwd": "$REPO"})", .name = "on", .prepare = worker_on},
    {.command = "worker_resume", .name = "on", .prepare = worker_on},
    {.command = "cloud_task_show", .payload = R"({"cwd": "$REPO", "number": 1})", .name = "shown",
     .prepare = [](AnswerPlace& p) {
         // The payload asks for number 1, the number of the only shared task in the vault. The
         // tasks are given under "tasks", not as a command line answer.
         p.companion().scenario({{"tasks", {{"vault", "team/app"},
                                            {"shared", Json::array({{{"number", 1}, {"title", "Fix the login"},
                                                                     {"state", "open"}}})}}}});
     }},
    // Two local tasks: one brought to the team's vault, one left out.
    {.command = "task_bring", .payload = R"({"cwd": "$REPO", "vault": "team/app"})", .name = "brought",
     .prepare = [](AnswerPlace& p) {
         // The words stop at "--vault", so the vault name that follows is not compared with the
         // payload's "team/app". Each task carries its own action: number 1 is proposed, number 2
         // is skipped and is the only one with a reason. tasks_applied is true, so the answer
         // reports the plan as carried out.
         p.companion().scenario(
             {{"cli", {{{"args", {"cloud", "link", "--vault"}}, {"match", "prefix"},
                        {"json", {{"contract", "local-read/1"}, {"kind", "cloud.link"},
                                  {"bring_local", {{"tasks", Json::array({{{"action", "propose"}, {"local_number", 1}},
                                                                          {{"action", "skip"}, {"local_number", 2},
                                                                           {"reason", "It is done."}}})},
                                                   {"tasks_applied", true}}}}}}}}});
     }},
}};

// Most of these cases script nothing, among them all whose payload holds "sweep". The three at the
// end do: one gives the version text, and the two proposals start from a vault with no shared
// tasks. local_tasks is asked twice, with the name "linked" marking the payload that sets that
// flag. The unnamed pipelines_poll has a named partner, "listed", in the forges cases.
const AnswerCases g_cloud_commands_cases{{
    {.command = "cloud_run_caps"},
    {.command = "cloud_run_caps", .name = "no_thread", .during = no_thread_for_the_work},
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
    {.command = "task_caps", .name = "no_thread", .during = no_thread_for_the_work},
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
