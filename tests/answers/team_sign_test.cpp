// Answer cases of team keys and signed team actions (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_team_sign_cases{{
    {.command = "plan_release", .payload = R"({"projectRoot": "$REPO", "planId": "sweep", "version": 1, "directive": "sweep", "agentId": "sweep", "goal": "sweep"})"},
    {.command = "plan_send_offered"},
    {.command = "plan_updates", .payload = R"({"projectRoot": "$REPO"})"},
    {.command = "task_propose_signed", .payload = R"({"cwd": "$REPO", "title": "sweep", "acceptance": "sweep"})"},
    {.command = "worker_turn_on_signed", .payload = R"({"cwd": "$REPO", "vaults": []})"},
}};

}  // namespace
}  // namespace corvex::test
