// Answer cases of the Claude Code headless driver (support/answer_cases.hpp):
// a side question asked of the shared fake `claude` in print mode.
#include "support/answer_cases.hpp"

#include "support/fake_claude.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_claude_cases{{
    {.command = "side_ask",
     .payload = R"({"sideId": "side-sweep", "turn": 1, "cwd": "$REPO", "resumeSid": "0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
                    "fork": true, "question": "What changed?"})",
     .prepare =
         [](AnswerPlace& p) {
             p.claude().scenario({{"print", {{"answer", {{"type", "result"}, {"subtype", "success"}, {"is_error", false},
                                                         {"result", "The answer."}, {"session_id", "$sid"}}}}}});
         }},
    {.command = "side_stop", .payload = R"({"sideId": "side-sweep", "turn": 1})"},
}};

}  // namespace
}  // namespace corvex::test
