// Answer cases of host setup (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_host_setup_cases{{
    {.command = "setup_cancel", .payload = R"({"job": "sweep"})"},
    {.command = "setup_connect", .payload = R"({"target": "sweep"})"},
    {.command = "setup_create_key"},
    {.command = "setup_alias_lines", .payload = R"({"name": "sweep", "host": "sweep", "user": "sweep", "port": 1})"},
}};

}  // namespace
}  // namespace corvex::test
