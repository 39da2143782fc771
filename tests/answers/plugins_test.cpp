// Answer cases of mCP servers and skills (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_plugins_cases{{
    {.command = "plugins_mcp_settle"},
    {.command = "plugins_mcp_undo", .payload = R"({"agent": "sweep", "scope": "sweep", "name": "sweep"})"},
    {.command = "plugins_read"},
}};

}  // namespace
}  // namespace corvex::test
