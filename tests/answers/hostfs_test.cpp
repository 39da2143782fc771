// Answer cases of host file and git service (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_hostfs_cases{{
    {.command = "remote_link", .payload = R"({"alias": "sweep"})"},
}};

}  // namespace
}  // namespace corvex::test
