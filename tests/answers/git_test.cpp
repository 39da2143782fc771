// Answer cases of git driver and change trace (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_git_cases{{
    {.command = "change_trace", .payload = R"({"cwd": "$REPO"})"},
    {.command = "change_trace_offered"},
    {.command = "change_trace_present", .payload = R"({"cwd": "$REPO"})"},
    {.command = "git_fetch", .payload = R"({"cwd": "$REPO"})"},
    {.command = "git_overview", .payload = R"({"cwd": "$REPO"})"},
    {.command = "git_pr_status", .payload = R"({"cwd": "$REPO", "kind": "sweep"})"},
}};

}  // namespace
}  // namespace corvex::test
