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
