// The text a worker session gets on its command line before its first step:
// the companion gateway's worker prompt and the team's decisions, both joined
// into the value of the first "--append-system-prompt".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::attach {

// The fixed worker prompt.
std::string_view worker_prompt_text();

// Appends the worker prompt to the first "--append-system-prompt" value (after
// a blank line), or adds the option with it at the end when the option is
// missing or has no value.
void with_worker_prompt(std::vector<std::string>& args);

// The same for the decisions text; nothing when it is absent or empty.
void with_team_decisions(std::vector<std::string>& args, const std::optional<std::string>& decisions);

}  // namespace corvex::attach
