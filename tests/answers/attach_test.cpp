// Answer cases of context gateway attachment, hooks and policy layers (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_attach_cases{{
    {.command = "corvex_local_status"},
    {.command = "corvex_mode_offer", .payload = R"({"cwd": "$REPO"})"},
    {.command = "corvex_today", .payload = R"({"date": "sweep"})"},
    {.command = "policy_history", .payload = R"({"cwd": "$REPO"})"},
    {.command = "policy_layers", .payload = R"({"cwd": "$REPO"})"},
    {.command = "corvex_attach", .payload = R"({"id": "sweep"})"},
    {.command = "corvex_usage",
     .payload = R"({"cwd": "$REPO", "id": "0a1b2c3d-0000-4000-8000-00000000abcd", "key": "own", "known": []})"},
}};

}  // namespace
}  // namespace corvex::test
