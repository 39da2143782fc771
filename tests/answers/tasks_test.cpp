// Answer cases of shared tasks (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_tasks_cases{{
    {.command = "worker_turn_on_plan", .payload = R"({"cwd": "$REPO"})"},
}};

}  // namespace
}  // namespace corvex::test
