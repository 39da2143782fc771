// Answer cases of companion service client (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_companion_cases{{
    {.command = "cloud_computer_write", .payload = R"({"action": "sweep", "requestId": "sweep", "yes": false})"},
    {.command = "cloud_computers"},
    {.command = "cv_report"},
    {.command = "cv_verify"},
}};

}  // namespace
}  // namespace corvex::test
