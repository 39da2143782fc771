// Answer cases of team stop and team decisions (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_team_stop_cases{{
    {.command = "decisions_read", .payload = R"({"cwd": "$REPO"})"},
    {.command = "team_stop_cloud", .payload = R"({"reason": "sweep"})"},
    {.command = "team_stop_cloud_release", .payload = R"({"slug": "sweep"})"},
    {.command = "team_stop_freeze", .payload = R"({"reason": "sweep"})"},
    {.command = "team_stop_live"},
    {.command = "team_stop_thaw"},
    {.command = "team_stop_local"},
    {.command = "decision_draft_save", .payload = R"({"cwd": "$REPO", "id": "dec-pick-a-database", "text": "id = \"dec-pick-a-database\"\nstatement = \"Use A.\"\n"})"},
}};

}  // namespace
}  // namespace corvex::test
