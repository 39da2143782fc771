// Answer cases of roles and session rights (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_roles_cases{{
    {.command = "rights_status"},
    {.command = "worker_worktree", .payload = R"({"cwd": "$REPO", "branch": "sweep", "id": "sweep"})"},
    {.command = "worktree_close", .payload = R"({"path": "$REPO/README.md", "id": "sweep"})"},
    {.command = "worktree_release", .payload = R"({"path": "$REPO/README.md", "id": "sweep", "drop": false})"},
    {.command = "roles_load"},
    {.command = "roles_reset"},
    {.command = "role_brief", .payload = R"({"id": "researcher", "solo": false})"},
    {.command = "roles_save", .payload = R"({"registry": "$0/"})", .before = {{"roles_load", "{}"}}},
    {.command = "worktree_holder", .payload = R"({"path": "$REPO"})"},
}};

}  // namespace
}  // namespace corvex::test
