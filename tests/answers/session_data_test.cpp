// Answer cases of session transcripts and session data (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

// `session_tool_results` is asked for "sweep", which gets no transcript here, and for "abc" after
// one was written; the id in `prepare` and in the payload must agree. The last three rows get
// their text through `answer_calls` before the command runs. The record of `handover_save` is an
// object encoded as a string, and its id h-sweep-1 comes back in the prepared text as
// handover-h-sweep-1, so both change together.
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
    {.command = "cv_session", .payload = R"({"cwd": "$REPO", "action": "list"})",
     .prepare = [](AnswerPlace& p) { answer_calls(p, "No saved sessions.\n"); }},
    {.command = "cv_handoff", .payload = R"({"cwd": "$REPO", "action": "list"})",
     .prepare = [](AnswerPlace& p) { answer_calls(p, "No handoff packages.\n"); }},
    {.command = "handover_save",
     .payload = R"({"cwd": "$REPO", "record": "{\"v\": \"cloud.handover/1\", \"id\": \"h-sweep-1\", \"summary\": \"Half done.\"}"})",
     .prepare = [](AnswerPlace& p) { answer_calls(p, "Remembered handover/handover-h-sweep-1.\n"); }},
}};

}  // namespace
}  // namespace corvex::test
