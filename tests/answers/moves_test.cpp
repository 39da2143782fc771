// Answer cases of moving work between computer and hosts (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_moves_cases{{
    {.command = "host_sync_tick", .payload = R"({"targets": [], "fetch": false})"},
    {.command = "remote_move_tops", .payload = R"({"cwds": []})"},
}};

}  // namespace
}  // namespace corvex::test
