// Answer cases of orchestrator runtime (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

// The two save rows pass a whole document as one string. The raw literal keeps each backslash, so
// parsing the payload turns \" into a quote and the command receives JSON text, not an object.
const AnswerCases g_orchestrator_cases{{
    {.command = "lead_token_revoke"},
    {.command = "lead_token_status"},
    {.command = "orchestrator_load"},
    {.command = "queen_model"},
    {.command = "queen_reply", .payload = R"({"id": 1})"},
    {.command = "schedule_load"},
    {.command = "lead_token_create"},
    {.command = "orchestrator_save",
     .payload = R"({"json": "{\"v\": 1, \"events\": [], \"outbox\": [], \"receipts\": {}}"})"},
    {.command = "schedule_save", .payload = R"({"json": "{\"v\": 1, \"triggers\": []}"})"},
}};

}  // namespace
}  // namespace corvex::test
