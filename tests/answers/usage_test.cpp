// Answer cases of usage, token ledger and model gateway (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_usage_cases{{
    {.command = "cloud_usage"},
    {.command = "exchange_audit"},
    {.command = "gateway_state"},
    {.command = "logbook_state_load"},
    {.command = "logbook_state_save", .payload = R"({"value": {}})"},
    {.command = "logbook_append", .payload = R"({"event": {"kind": "bus.post", "session": "s1", "summary": "A note"}})"},
}};

}  // namespace
}  // namespace corvex::test
