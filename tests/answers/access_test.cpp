// Answer cases of model access, API keys and secret requests (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_access_cases{{
    {.command = "access_account", .payload = R"({"agent": "sweep"})"},
    {.command = "access_agents"},
    {.command = "access_state"},
    {.command = "secret_sources", .payload = R"({"project": "$REPO", "name": "sweep"})"},
    {.command = "corvex_proxy_retry"},
    {.command = "secret_forget", .payload = R"({"project": "$REPO", "name": "sweep"})"},
    {.command = "secret_session_ended", .payload = R"({"session": "sweep"})"},
}};

}  // namespace
}  // namespace corvex::test
