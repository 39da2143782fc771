// Answer cases of forges, pull-request review and pipelines (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_forges_cases{{
    {.command = "pr_review_detail", .payload = R"({"cwd": "$REPO", "number": 1})"},
    {.command = "pr_review_me", .payload = R"({"cwd": "$REPO"})"},
    {.command = "pr_review_merge", .payload = R"({"cwd": "$REPO", "number": 1, "sha": "sweep"})"},
    {.command = "pr_review_upload", .payload = R"({"cwd": "$REPO", "secret": "sweep", "file": "$REPO/README.md"})"},
    {.command = "pr_review_verdict", .payload = R"({"cwd": "$REPO", "number": 1, "sha": "sweep", "accept": false})"},
}};

}  // namespace
}  // namespace corvex::test
