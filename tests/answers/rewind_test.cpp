// Answer cases of turn checkpoints and session clean-up (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"

namespace corvex::test {
namespace {

// An agent's edit after the turn's checkpoint.
void turn_edit(AnswerPlace& p) { write_file(p.repo() / "src/main.ts", "export const answer = 4;\n"); }

// The branch of a session whose worktree was removed, still in $REPO.
void rework_branch(AnswerPlace& p) { sh("git branch rework-sweep", p.repo()); }

// The project with an origin whose HEAD is main, "$MADE" its commit: the
// point a session's worktree is made at.
void merge_origin(AnswerPlace& p) {
    const std::string origin = (p.root() / "origin.git").string();
    sh("git clone -q --bare . '" + origin + "' && git remote add origin '" + origin +
           "' && git fetch -q origin && git remote set-head origin main",
       p.repo());
    std::string made = sh("git rev-parse HEAD", p.repo());
    p.set("MADE", made.substr(0, made.find_last_not_of('\n') + 1));
}

// The session's worktree, made again at $MADE, as the merge check reads it.
const AnswerStep kMergeWorktree{"session_rework", R"({"path": "$ROOT/merge-sweep", "id": "sweep", "main": "$REPO",
    "branch": "merge-sweep", "tip": "$MADE", "made": "$MADE"})"};

// The session commits in its worktree.
void merge_session_commits(AnswerPlace& p) {
    write_file(p.root() / "merge-sweep/docs/more.md", "# More\n");
    sh("git add docs/more.md && git commit -q -m More", p.root() / "merge-sweep");
}

constexpr const char* kMergedAsk = R"({"path": "$ROOT/merge-sweep", "id": "sweep"})";

const AnswerCases g_merged_cases{{
    {.command = "session_merged", .payload = kMergedAsk, .name = "unmoved", .before = {kMergeWorktree},
     .prepare = merge_origin},
    {.command = "session_merged", .payload = kMergedAsk, .name = "open",
     .before = {{kMergeWorktree.command, kMergeWorktree.payload, merge_session_commits}}, .prepare = merge_origin},
    // Merged into origin's main with a merge commit of its own.
    {.command = "session_merged", .payload = kMergedAsk, .name = "merged",
     .before = {{kMergeWorktree.command, kMergeWorktree.payload,
                 [](AnswerPlace& p) {
                     merge_session_commits(p);
                     sh("git merge -q --no-ff -m Merge merge-sweep && git push -q origin main", p.repo());
                 }}},
     .prepare = merge_origin},
}};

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
