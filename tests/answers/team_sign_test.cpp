// Answer cases of team keys and signed team actions (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_team_sign_refused_cases{{
    // The team's copy moved on since this plan was read.
    {.command = "plan_publish",
     .payload = R"({"projectRoot": "$REPO", "body": {"title": "Plan", "goal": "Goal", "sessions": []}, "idempotencyKey": "01234567-89ab-cdef-0123-456789abcdef"})",
     .name = "refused",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario({{"cli",
                                      {{{"args", {"cloud", "plan", "publish", "--json"}},
                                        {"json", {{"ok", false}, {"code", "version_conflict"},
                                                  {"error", "The plan changed since it was read."},
                                                  {"current_version", 2}}},
                                        {"exit", 1}}}}});
         }},
}};

// The team's plan updates for the project, as the companion's command line
// prints them: one plan, and one release offered of its version 1 to agent
// "a-1" for every slot.
Json plan_updates_doc(const AnswerPlace& p) {
    return {{"contract", "local-read/1"},
            {"kind", "cloud.plan.updates"},
            {"project_root", p.repo().string()},
            {"plans", Json::array({{{"id", "plan_0123456789ab"}, {"version", 1}, {"title", "Plan"}}})},
            {"offers", Json::array({{{"plan_id", "plan_0123456789ab"}, {"version", 1}, {"agent_id", "a-1"},
                                     {"release_id", std::string(64, 'a')}, {"goal", "Ship it."},
                                     {"brief", nullptr}}})}};
}

std::vector<std::string> plan_updates_args(const AnswerPlace& p) {
    return {"cloud", "plan", "updates", "--json", "--project-root", p.repo().string()};
}

const AnswerCases g_team_plan_cases{{
    {.command = "plan_updates", .payload = R"({"projectRoot": "$REPO"})", .name = "read",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario({{"cli", {{{"args", plan_updates_args(p)}, {"json", plan_updates_doc(p)}}}}});
         }},
    // The companion refuses: no plans for this project.
    {.command = "plan_updates", .payload = R"({"projectRoot": "$REPO"})", .name = "refused",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario(
                 {{"cli", {{{"args", plan_updates_args(p)},
                            {"json", {{"contract", "local-read/1"}, {"kind", "error"},
                                      {"error", {{"code", "not_linked"}, {"message", "No team for this project."}}}}},
                            {"exit", 1}}}}});
         }},
    // The release the companion offers, confirmed as offered.
    {.command = "plan_release",
     .payload = R"({"projectRoot": "$REPO", "planId": "plan_0123456789ab", "version": 1, "directive": "plan_0123456789ab:1:all", "agentId": "a-1", "goal": "Ship it."})",
     .name = "released",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario(
                 {{"cli", {{{"args", plan_updates_args(p)}, {"json", plan_updates_doc(p)}},
                           {{"args", {"cloud", "plan", "release", "--json"}}, {"json", {{"ok", true}, {"released", true}}}}}},
                  {"service", {{"capabilities", {{"kind", "capabilities"}, {"routes", Json::array()},
                                                 {"commands", {{"cloud.plan", {"release"}}}}}}}}});
             p.companion().start_service();
         }},
}};

const AnswerCases g_team_sign_cases{{
    {.command = "plan_release", .payload = R"({"projectRoot": "$REPO", "planId": "sweep", "version": 1, "directive": "sweep", "agentId": "sweep", "goal": "sweep"})"},
    {.command = "plan_send_offered"},
    {.command = "plan_updates", .payload = R"({"projectRoot": "$REPO"})"},
    {.command = "task_propose_signed", .payload = R"({"cwd": "$REPO", "title": "sweep", "acceptance": "sweep"})"},
    {.command = "worker_turn_on_signed", .payload = R"({"cwd": "$REPO", "vaults": []})"},
    // The turn-on signed with this computer's pickup key, which the team verifies.
    {.command = "worker_turn_on_signed",
     .payload = R"({"cwd": "$REPO", "vaults": ["0123456789abcdef0123456789abcdef"], "dailyBudget": {"tasks": 3}})",
     .name = "verified", .prepare = [](AnswerPlace& p) { signing_team(p, Json::array()); }},
    {.command = "plan_publish",
     .payload = R"({"projectRoot": "$REPO", "body": {"title": "Plan", "goal": "Goal", "sessions": []}, "idempotencyKey": "01234567-89ab-cdef-0123-456789abcdef"})",
     .prepare =
         [](AnswerPlace& p) {
             p.companion().scenario({{"cli",
                                      {{{"args", {"cloud", "plan", "publish", "--json"}},
                                        {"json",
                                         {{"ok", true}, {"plan_id", "plan_0123456789ab"}, {"version", 1},
                                          {"content_sha256", "sha256:" + std::string(64, 'e')}}}}}}});
         }},
}};

}  // namespace
}  // namespace corvex::test
