// Answer cases of turn checkpoints and session clean-up (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"

namespace corvex::test {
namespace {

// An agent's edit after the turn's checkpoint.
void turn_edit(AnswerPlace& p) { write_file(p.repo() / "src/main.ts", "export const answer = 4;\n"); }

// The branch of a session whose worktree was removed, still in $REPO.
void rework_branch(AnswerPlace& p) { sh("git branch rework-sweep", p.repo()); }

const AnswerCases g_rewind_cases{{
    {.command = "hygiene_retire_session", .payload = R"({"session": "sweep", "keep": []})"},
    {.command = "hygiene_tick", .payload = R"({"machines": []})"},
    {.command = "rewind_cancel", .payload = R"({"op": "sweep"})"},
    {.command = "session_cleanup", .payload = R"({"path": "$REPO/README.md", "id": "sweep", "worktree": false, "keepBranch": false, "ports": false, "own": []})"},
    {.command = "session_merged", .payload = R"({"path": "$REPO/README.md", "id": "sweep"})"},
    {.command = "lifecycle_load"},
    {.command = "lifecycle_save", .payload = R"({"json": "{\"v\": 1, \"done\": [], \"snoozed\": {}, \"back\": {}, \"rules\": {}, \"active\": {}}"})"},
    {.command = "rewind_preview", .payload = R"({"id": "s-sweep", "n": 1, "op": "op-sweep"})",
     .before = {{"review_mark", R"({"id": "s-sweep", "cwd": "$REPO", "phase": "start"})", turn_edit}}},
    {.command = "rewind_restore", .payload = R"({"id": "s-sweep", "n": 1, "op": "op-sweep"})",
     .before = {{"review_mark", R"({"id": "s-sweep", "cwd": "$REPO", "phase": "start"})", turn_edit}}},
    {.command = "rewind_undo", .payload = R"({"id": "s-sweep", "k": 1, "op": "op-sweep-2"})",
     .before = {{"review_mark", R"({"id": "s-sweep", "cwd": "$REPO", "phase": "start"})", turn_edit},
                {"rewind_restore", R"({"id": "s-sweep", "n": 1, "op": "op-sweep"})"}}},
    {.command = "session_rework",
     .payload = R"({"path": "$ROOT/rework-sweep", "id": "sweep", "main": "$REPO", "branch": "rework-sweep",
                    "tip": "", "made": "1"})",
     .prepare = rework_branch},
}};

}  // namespace
}  // namespace corvex::test
