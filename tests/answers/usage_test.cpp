// Answer cases of usage, token ledger and model gateway (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_usage_read_cases{{
    // A companion that offers the exchange's audit, with one entry.
    {.command = "exchange_audit", .name = "read",
     .prepare = [](AnswerPlace& p) {
         p.companion().scenario(
             {{"cli", Json::array({{{"args", {"capabilities", "--json"}},
                                    {"json", {{"kind", "capabilities"}, {"kinds", {"cloud.exchange.audit"}}}}},
                                   {{"args", {"cloud", "exchange", "audit", "--json"}},
                                    {"json", {{"kind", "cloud.exchange.audit"}, {"total", 1},
                                              {"entries", Json::array({{{"at", "2026-01-02T10:00:00Z"},
                                                                        {"action", "share"}}})}}}}})}});
     }},
    // Without the companion's service there is no credit to show.
    {.command = "model_credit", .name = "not_offered"},
}};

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
