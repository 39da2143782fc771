// Answer cases of agent bus and team messaging (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_bus_cases{{
    {.command = "bus_diaries"},
    {.command = "bus_leases", .payload = R"({"projectRoot": "$REPO"})"},
    {.command = "members_list"},
    {.command = "team_chat_get", .payload = R"({"kind": "sweep"})"},
    {.command = "team_chat_offered"},
    {.command = "team_chat_post", .payload = R"({"kind": "sweep", "body": {}})"},
    {.command = "team_chat_send_signed", .payload = R"({"kind": "sweep", "body": {}})"},
}};

}  // namespace
}  // namespace corvex::test
