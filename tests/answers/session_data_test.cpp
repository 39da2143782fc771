// Answer cases of session transcripts and session data (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_session_data_cases{{
    {.command = "handover_git", .payload = R"({"cwd": "$REPO"})"},
    {.command = "session_metrics", .payload = R"({"id": "sweep"})"},
    {.command = "session_tool_results", .payload = R"({"cwd": "$REPO", "id": "sweep"})"},
    {.command = "session_tool_result", .payload = R"({"cwd": "$REPO", "id": "abc", "toolUseId": "b1"})",
     .prepare = [](AnswerPlace& p) { claude_transcript(p, "abc"); }},
    {.command = "session_tool_results", .payload = R"({"cwd": "$REPO", "id": "abc"})", .name = "listed",
     .prepare = [](AnswerPlace& p) { claude_transcript(p, "abc"); }},
    {.command = "open_url", .payload = R"({"url": "https://corvex.dev/docs"})",
     .prepare = [](AnswerPlace& p) { link_fake(p, "xdg-open"); }},
}};

}  // namespace
}  // namespace corvex::test
