// Answer cases of forges, pull-request review and pipelines (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"

namespace corvex::test {
namespace {

// Runs pull request commands against a project whose origin is on GitHub or GitLab, with a fake gh
// or glab in place of the real program. The three setup functions work alike: they add the remote,
// link the fake, write a scenario.json that maps command words to output, and set an environment
// variable to its folder. The commit id here goes into the scripted pull requests, while the
// verdict and merge payloads spell it out again, so all of them must change together.
const std::string kReviewHead = "0123456789abcdef0123456789abcdef01234567";

// The project's origin is on GitHub, whose program (the shared fake) shows
// pull request #12, accepted on its head by the signed-in reviewer "rev".
void github_review(AnswerPlace& p) {
    // The host and the path o/app come back in the scripted API calls below, as "github.com" and
    // "repos/o/app".
    sh("git remote add origin git@github.com:o/app.git", p.repo());
    link_fake(p, "gh");
    // The comment's text joins "verdict: accept " with the full head commit, which ties the
    // acceptance to that commit. Its author "rev" is the login that the scripted user call
    // returns, while the pull request itself belongs to "alice".
    const Json view = {
        {"number", 12}, {"title", "Make the answer two"}, {"headRefName", "feat/two"}, {"headRefOid", kReviewHead},
        {"baseRefName", "main"}, {"isCrossRepository", false}, {"author", {{"login", "alice"}}},
        {"body", "Changes the answer."}, {"url", "https://github.com/o/app/pull/12"}, {"mergeable", "MERGEABLE"},
        {"statusCheckRollup", Json::array({{{"conclusion", "SUCCESS"}, {"status", "COMPLETED"}}})},
        {"comments", Json::array({{{"body", "verdict: accept " + kReviewHead}, {"author", {{"login", "rev"}}},
                                   {"createdAt", "2026-01-02T00:00:00Z"}}})}};
    const fs::path folder = p.root() / "gh";
    // The view is dumped to text first because stdout holds a string, and the whole scenario is
    // then dumped again around it. The keys for view and diff include the number 12 that the
    // payloads ask for. Comment and merge print nothing and set no exit code.
    write_file(folder / "scenario.json",
               Json{{"pr view 12", {{"stdout", view.dump()}}},
                    {"pr diff 12", {{"stdout", "diff --git a/src/main.ts b/src/main.ts\nindex 1..2 100644\n--- a/src/main.ts\n"
                                               "+++ b/src/main.ts\n@@ -1 +1 @@\n-export const answer = 1;\n"
                                               "+export const answer = 2;\n"}}},
                    {"api --hostname github.com user", {{"stdout", R"({"login": "rev"})"}}},
                    {"api --hostname github.com repos/o/app", {{"stdout", R"({"default_branch": "main"})"}}},
                    {"pr comment", {{"stdout", ""}}},
                    {"pr merge", {{"stdout", ""}}}}
                   .dump());
    p.env("CORVEX_FAKE_GH", folder.string());
}

// The payloads are raw strings and cannot use kReviewHead, so the commit is written out in them.
const AnswerCases g_forges_review_cases{{
    {.command = "pr_review_me", .payload = R"({"cwd": "$REPO"})", .name = "signed_in", .prepare = github_review},
    {.command = "pr_review_detail", .payload = R"({"cwd": "$REPO", "number": 12})", .name = "read",
     .prepare = github_review},
    {.command = "pr_review_verdict",
     .payload = R"({"cwd": "$REPO", "number": 12, "sha": "0123456789abcdef0123456789abcdef01234567", "accept": true})",
     .name = "posted", .prepare = github_review},
    {.command = "pr_review_merge",
     .payload = R"({"cwd": "$REPO", "number": 12, "sha": "0123456789abcdef0123456789abcdef01234567"})",
     .name = "merged", .prepare = github_review},
}};

// The project's origin is on GitLab, whose program (the shared fake) answers
// a self-check shot's download with the project's one-pixel PNG.
void gitlab_shot(AnswerPlace& p) {
    sh("git remote add origin git@gitlab.com:o/app.git", p.repo());
    link_fake(p, "glab");
    const fs::path folder = p.root() / "glab";
    // The fake is given a path to the picture, not its content, since a PNG's bytes are not valid
    // UTF-8 text and could not be put in a JSON string.
    write_file(folder / "scenario.json", Json{{"api", {{"stdout_file", (p.repo() / "docs/dot.png").string()}}}}.dump());
    p.env("CORVEX_FAKE_GLAB", folder.string());
}

// The project's origin is on GitHub, whose program (the shared fake) lists
// one open pull request; its checks and diff are not offered.
void github_open_pulls(AnswerPlace& p) {
    sh("git remote add origin git@github.com:o/app.git", p.repo());
    link_fake(p, "gh");
    // Number, title, branches and head match the pull request in github_review, but this list also
    // gives the draft flag and labels, and no checks, body or comments.
    const Json pulls = Json::array({{{"number", 12}, {"title", "Make the answer two"},
                                     {"url", "https://github.com/o/app/pull/12"}, {"headRefName", "feat/two"},
                                     {"headRefOid", kReviewHead}, {"baseRefName", "main"}, {"isDraft", false},
                                     {"labels", Json::array()}, {"mergeable", "MERGEABLE"},
                                     {"author", {{"login", "alice"}}}}});
    const fs::path folder = p.root() / "gh";
    // Only "pr list" succeeds; the other two exit with 1 and a 404 message. What the case learns
    // of the pull request from gh therefore comes from the list alone.
    write_file(folder / "scenario.json",
               Json{{"pr list", {{"stdout", pulls.dump()}}}, {"api", {{"stderr", "HTTP 404\n"}, {"exit", 1}}},
                    {"pr diff", {{"stderr", "HTTP 404\n"}, {"exit", 1}}}}
                   .dump());
    p.env("CORVEX_FAKE_GH", folder.string());
}

// The two prepared cases come first. The rest add no remote and link no fake program, and they ask
// for number 1, not 12.
const AnswerCases g_forges_cases{{
    {.command = "pipelines_poll", .payload = R"({"cwd": "$REPO", "auto": false})", .name = "listed",
     .prepare = github_open_pulls},
    {.command = "pr_review_upload",
     .payload = R"({"cwd": "$REPO", "secret": "0123456789abcdef0123456789abcdef", "file": "shot.png"})",
     .name = "shot", .prepare = gitlab_shot},
    {.command = "pr_review_detail", .payload = R"({"cwd": "$REPO", "number": 1})"},
    {.command = "pr_review_me", .payload = R"({"cwd": "$REPO"})"},
    {.command = "pr_review_merge", .payload = R"({"cwd": "$REPO", "number": 1, "sha": "sweep"})"},
    {.command = "pr_review_upload", .payload = R"({"cwd": "$REPO", "secret": "sweep", "file": "$REPO/README.md"})"},
    {.command = "pr_review_verdict", .payload = R"({"cwd": "$REPO", "number": 1, "sha": "sweep", "accept": false})"},
}};

}  // namespace
}  // namespace corvex::test
