// Answer cases of turn review and edit-overlap guard (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fixtures.hpp"

namespace corvex::test {
namespace {

// The agent's edit within the turn, then the file's name as the agent's
// own: a turn counts only the files its agent touched, so one without is
// dropped at its end mark.
void review_edit(AnswerPlace& p) { write_file(p.repo() / "src/main.ts", "export const answer = 5;\n"); }

// A turn that ended with one own change, src/main.ts: step 2 answers it.
const std::vector<AnswerStep> kEndedTurn{
    {"review_mark", R"({"id": "r-sweep", "cwd": "$REPO", "phase": "start"})", review_edit},
    {"review_touch", R"({"id": "r-sweep", "cwd": "$REPO", "paths": ["src/main.ts"]})"},
    {"review_mark", R"({"id": "r-sweep", "cwd": "$REPO", "phase": "end"})"},
};

std::vector<AnswerStep> ended_turn_then(AnswerStep last) {
    auto steps = kEndedTurn;
    steps.push_back(std::move(last));
    return steps;
}

const AnswerCases g_review_cases{{
    {.command = "review_mark", .payload = R"({"id": "sweep", "cwd": "$REPO", "phase": "sweep"})"},
    // The end mark of a turn with an own change answers the turn.
    {.command = "review_mark", .payload = R"({"id": "r-sweep", "cwd": "$REPO", "phase": "end"})", .name = "end",
     .before = {kEndedTurn[0], kEndedTurn[1]}},
    {.command = "review_open_external", .payload = R"({"cwd": "$REPO", "path": "$REPO/README.md"})"},
    {.command = "review_project", .payload = R"({"cwd": "$REPO"})"},
    {.command = "review_tool", .payload = R"({"id": "sweep", "cwd": "$REPO", "phase": "sweep", "toolId": "sweep"})"},
    {.command = "review_touch", .payload = R"({"id": "sweep", "cwd": "$REPO", "paths": []})"},
    {.command = "review_turns", .payload = R"({"id": "sweep"})"},
    {.command = "review_files", .payload = R"({"id": "r-sweep", "turn": "$2/n"})", .before = kEndedTurn},
    {.command = "review_file", .payload = R"({"id": "r-sweep", "turn": "$2/n", "path": "src/main.ts"})",
     .before = kEndedTurn},
    {.command = "review_reject_file",
     .payload = R"({"id": "r-sweep", "turn": "$2/n", "path": "src/main.ts", "force": false})", .before = kEndedTurn},
    {.command = "review_undo", .payload = R"({"token": "$3/"})",
     .before = ended_turn_then(
         {"review_reject_file", R"({"id": "r-sweep", "turn": "$2/n", "path": "src/main.ts", "force": false})"})},
}};

}  // namespace
}  // namespace corvex::test
