// Answer cases of model access, API keys and secret requests (support/answer_cases.hpp).
#include "support/answer_cases.hpp"

#include "support/fake_corvex.hpp"

namespace corvex::test {
namespace {

// Two cases may ask the same command when a name tells them apart, as signed_in does for
// access_account. Cases that work on a stored key, access_map and access_remove_key, store it
// first in `before`, so they do not depend on the access_set_key case having run.
const AnswerCases g_access_cases{{
    {.command = "access_account", .payload = R"({"agent": "sweep"})"},
    // Claude Code says who is signed in.
    {.command = "access_account", .payload = R"({"agent": "claude"})", .name = "signed_in",
     .prepare = [](AnswerPlace& p) {
         // Puts a small shell script in the place's program folder under the name claude. It
         // prints the same signed-in account whatever arguments it is given.
         const fs::path program = p.bin() / "claude";
         write_file(program, "#!/bin/sh\necho '{\"loggedIn\": true, \"email\": \"dev@example.com\", \"subscriptionType\": \"pro\"}'\n");
         // write_file alone does not promise the execute bit, and without it the script could not
         // be started.
         fs::permissions(program, fs::perms::owner_all);
     }},
    {.command = "access_agents"},
    {.command = "access_state"},
    {.command = "secret_sources", .payload = R"({"project": "$REPO", "name": "sweep"})"},
    {.command = "corvex_proxy_retry"},
    {.command = "secret_forget", .payload = R"({"project": "$REPO", "name": "sweep"})"},
    {.command = "secret_session_ended", .payload = R"({"session": "sweep"})"},
    {.command = "access_costs", .payload = R"({"today": "2026-01-15"})",
     .prepare =
         [](AnswerPlace& p) {
             // The answer to `spend --json`. The total of 1.5 is the cost of the single model row,
             // so the two figures agree.
             p.companion().scenario({{"cli", {{{"args", {"spend", "--json"}},
                                               {"json", {{"available", true}, {"total_usd", 1.5},
                                                         {"per_model", {{{"model", "m1"}, {"requests", 2}, {"cost_usd", 1.5}}}}}}}}}});
         }},
    {.command = "access_helpers", .payload = R"({"agent": "codex", "on": false})"},
    {.command = "access_set_key", .payload = R"({"provider": "openai", "key": "sk-sweep-0123456789abcdef"})"},
    {.command = "access_map", .payload = R"({"agent": "codex", "provider": "openai"})",
     .before = {{"access_set_key", R"({"provider": "openai", "key": "sk-sweep-0123456789abcdef"})"}}},
    {.command = "access_remove_key", .payload = R"({"provider": "openai"})",
     .before = {{"access_set_key", R"({"provider": "openai", "key": "sk-sweep-0123456789abcdef"})"}}},
    {.command = "access_set_base", .payload = R"({"url": "https://example.com/v1"})"},
    {.command = "access_open_sign_in", .payload = R"({"agent": "codex", "url": "https://auth.openai.com/log-in"})",
     .prepare = [](AnswerPlace& p) { link_fake(p, "xdg-open"); }},
}};

}  // namespace
}  // namespace corvex::test
