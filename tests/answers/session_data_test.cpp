// Answer cases of session transcripts and session data (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_session_data_cases{{
    {.command = "handover_git", .payload = R"({"cwd": "$REPO"})"},
    {.command = "session_metrics", .payload = R"({"id": "sweep"})"},
    {.command = "session_tool_results", .payload = R"({"cwd": "$REPO", "id": "sweep"})"},
}};

}  // namespace
}  // namespace corvex::test
