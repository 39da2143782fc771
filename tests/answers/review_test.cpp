// Answer cases of turn review and edit-overlap guard (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_review_cases{{
    {.command = "review_mark", .payload = R"({"id": "sweep", "cwd": "$REPO", "phase": "sweep"})"},
    {.command = "review_open_external", .payload = R"({"cwd": "$REPO", "path": "$REPO/README.md"})"},
    {.command = "review_project", .payload = R"({"cwd": "$REPO"})"},
    {.command = "review_tool", .payload = R"({"id": "sweep", "cwd": "$REPO", "phase": "sweep", "toolId": "sweep"})"},
    {.command = "review_touch", .payload = R"({"id": "sweep", "cwd": "$REPO", "paths": []})"},
    {.command = "review_turns", .payload = R"({"id": "sweep"})"},
}};

}  // namespace
}  // namespace corvex::test
