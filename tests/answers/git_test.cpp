// Answer cases of git driver and change trace (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"

namespace corvex::test {
namespace {

// A bare repository as the project's origin, its main branch tracked.
void with_origin(AnswerPlace& p) {
    // Bare, because git by default refuses a push to a branch that is checked out in the receiving
    // repository; a bare one has no working tree to fall out of step.
    const fs::path bare = p.root() / "origin.git";
    sh("git init -q --bare '" + bare.string() + "'");
    GitRepo repo(p.repo());
    // The remote has to exist before the push below can name it.
    repo.git({"remote", "add", "origin", bare.string()});
    // The push fills the empty origin, and -u records origin/main as the upstream of main. Without
    // an upstream, a plain git pull would not know which branch to merge.
    repo.git({"push", "-q", "-u", "origin", "main"});
}

// GitHub's program (the shared fake) knows the branch's pull request.
void github_pull_request(AnswerPlace& p) {
    link_fake(p, "gh");
    const fs::path folder = p.root() / "gh";
    // The answer is encoded twice on purpose. The inner dump turns the pull request into the text
    // the program prints, and the outer one stores that text as an escaped string under "pr view".
    write_file(folder / "scenario.json",
               Json{{"pr view",
                     {{"stdout", Json{{"url", "https://github.com/o/app/pull/7"}, {"number", 7}, {"state", "OPEN"},
                                      {"title", "Make the answer two"}, {"isDraft", false}}
                                     .dump()}}}}
                   .dump());
    // The variable names the folder, not the scenario.json inside it.
    p.env("CORVEX_FAKE_GH", folder.string());
}

// Some rows need earlier commands, listed in `before`: git_commit stages src/main.ts first, and
// git_push stages and commits. With nothing staged and amend false, git would have nothing to
// record. These rows therefore count on the project holding an uncommitted change to that file.
const AnswerCases g_git_cases{{
    {.command = "git_pr_status", .payload = R"({"cwd": "$REPO", "kind": "github"})", .name = "github",
     .prepare = github_pull_request},
    {.command = "change_trace", .payload = R"({"cwd": "$REPO"})"},
    // A companion that offers the trace: the notes of main's head, none kept.
    {.command = "change_trace", .payload = R"({"cwd": "$REPO", "branch": "main"})", .name = "traced",
     .prepare = [](AnswerPlace& p) { cli_read(p, "task.trace", {"task", "trace"}, read_doc("task.trace")); }},
    {.command = "change_trace_offered"},
    {.command = "change_trace_present", .payload = R"({"cwd": "$REPO"})"},
    {.command = "git_fetch", .payload = R"({"cwd": "$REPO"})"},
    {.command = "git_overview", .payload = R"({"cwd": "$REPO"})"},
    {.command = "git_overview", .payload = R"({"cwd": "$HOME"})", .name = "outside_a_repository"},
    {.command = "git_pr_status", .payload = R"({"cwd": "$REPO", "kind": "sweep"})"},
    {.command = "git_stage", .payload = R"({"cwd": "$REPO", "paths": ["src/main.ts"]})"},
    {.command = "git_unstage", .payload = R"({"cwd": "$REPO", "paths": ["src/main.ts"]})",
     .before = {{"git_stage", R"({"cwd": "$REPO", "paths": ["src/main.ts"]})"}}},
    {.command = "git_commit", .payload = R"({"cwd": "$REPO", "message": "Second", "amend": false})",
     .before = {{"git_stage", R"({"cwd": "$REPO", "paths": ["src/main.ts"]})"}}},
    {.command = "git_file", .payload = R"({"cwd": "$REPO", "path": "src/main.ts", "staged": false})"},
    {.command = "git_discard",
     .payload = R"({"cwd": "$REPO", "paths": ["src/main.ts"], "untracked": [], "confirm": "discard"})"},
    {.command = "git_push", .payload = R"({"cwd": "$REPO"})",
     .before = {{"git_stage", R"({"cwd": "$REPO", "paths": ["src/main.ts"]})"},
                {"git_commit", R"({"cwd": "$REPO", "message": "Second", "amend": false})"}},
     .prepare = with_origin},
    {.command = "git_pull", .payload = R"({"cwd": "$REPO"})", .prepare = with_origin},
    {.command = "git_pr_create", .payload = R"({"cwd": "$REPO", "kind": "github", "title": "Fix the login", "body": "It works now."})",
     .prepare =
         [](AnswerPlace& p) {
             GitRepo repo(p.repo());
             // A pull request needs a head branch other than its base, so the project leaves main.
             // Creating the branch this way keeps uncommitted changes in the working tree.
             repo.git({"checkout", "-q", "-b", "topic"});
             // Adding a remote only records its address and contacts nothing. The owner and name,
             // team/app, agree with the pull request address printed below.
             repo.git({"remote", "add", "origin", "https://github.com/team/app.git"});
             link_fake(p, "gh");
             const fs::path fakes = p.root() / "gh";
             // Plain text this time, so it is encoded only once. A progress line comes before the
             // address, which makes the output more than a bare URL.
             write_file(fakes / "scenario.json",
                        Json{{"pr create", {{"stdout", "Creating pull request\nhttps://github.com/team/app/pull/7\n"}}}}.dump());
             p.env("CORVEX_FAKE_GH", fakes.string());
         }},
}};

}  // namespace
}  // namespace corvex::test
