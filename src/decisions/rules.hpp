// The team rules block for agents: the active decisions of the team's list,
// one line each, under a heading and above a closing paragraph that ranks
// them against the task's own format requests. It is handed to Claude Code's
// appended system prompt and put ahead of a first task.
//
// Whoever can write a decision into the team's list steers every agent with
// it: only the id, the status and the lengths are checked. Control
// characters are removed when rendering, since the block travels in argument
// vectors (a NUL would cut it) and into terminals.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::decisions {

inline constexpr unsigned kStartSeconds = 3;

// A JSON string trimmed of white space and cut to `limit` UTF-16 code
// units; nothing for another value or an empty text.
std::optional<std::string> js_text(const Json& value, std::size_t limit);

// The block built from a service listing (see cloud_list.hpp); nothing when
// the listing carries no active rule.
std::optional<std::string> block_from(const Json& listing);

// The block of the team's list for a project folder, asked afresh within
// 3 s; nothing for a blank folder (the service is not asked) or any failure.
std::optional<std::string> team_decisions_for(const std::string& project_root);

// The block, two line feeds and the task; the task unchanged without a block.
std::string before_task(const std::optional<std::string>& block, std::string task);

namespace testing {
// The deadline of `team_decisions_for` in whole seconds (3 unless changed);
// 0 restores it.
void set_start_seconds(unsigned seconds);
}  // namespace testing

}  // namespace corvex::decisions
