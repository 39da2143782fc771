// Answer cases of shared tasks (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

const AnswerCases g_tasks_cases{{
    {.command = "worker_turn_on_plan", .payload = R"({"cwd": "$REPO"})"},
    // The companion turns pickup on from here and says for which of the
    // team's vaults, under which budget.
    {.command = "worker_turn_on_plan", .payload = R"({"cwd": "$REPO"})", .name = "planned",
     .prepare =
         [](AnswerPlace& p) {
             const std::string vault = "0123456789abcdef0123456789abcdef";
             p.companion().scenario(
                 {{"cli", {{{"args", {"cloud", "worker", "status", "--json"}},
                            {"json", {{"capabilities", {{"worker_on", true}}},
                                      {"turn_on", {{"body", {{"vaults", {vault}}, {"daily_budget", {{"tasks", 3}}},
                                                             {"prev_optin_id", nullptr}}},
                                                   {"vaults", {{{"vault_id", vault}, {"name", "team/app"}}}}}}}}}}}});
         }},
}};

}  // namespace
}  // namespace corvex::test
