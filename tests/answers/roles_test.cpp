// Answer cases of roles and session rights (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"

namespace corvex::test {
namespace {

// A holder left in $REPO by a session of an app gone long ago (no process,
// no tmux, taken at second 1): one the person may clear.
void stale_holder(AnswerPlace& p) { write_file(p.repo() / ".git/corvex-holder", "session=old-sweep\nat=1\n"); }

const AnswerCases g_roles_cases{{
    {.command = "rights_status"},
    // Rights on another computer are not known from here.
    {.command = "rights_status", .payload = R"({"host": "h1"})", .name = "on_a_host"},
    {.command = "worker_worktree", .payload = R"({"cwd": "$REPO", "branch": "sweep", "id": "sweep"})"},
    {.command = "worktree_close", .payload = R"({"path": "$REPO/README.md", "id": "sweep"})"},
    {.command = "worktree_release", .payload = R"({"path": "$REPO/README.md", "id": "sweep", "drop": false})"},
    {.command = "roles_load"},
    {.command = "roles_reset"},
    {.command = "role_brief", .payload = R"({"id": "researcher", "solo": false})"},
    {.command = "roles_save", .payload = R"({"registry": "$0/"})", .before = {{"roles_load", "{}"}}},
    {.command = "worktree_holder", .payload = R"({"path": "$REPO"})"},
    {.command = "worktree_holder", .payload = R"({"path": "$REPO"})", .name = "held", .prepare = stale_holder},
    {.command = "worktree_clear", .payload = R"({"path": "$REPO", "session": "old-sweep", "at": "1"})",
     .prepare = stale_holder},
}};

}  // namespace
}  // namespace corvex::test
