// This computer's task pickup ("worker mode"): its state as the companion's
// status text tells it, resuming a paused pickup, and the plan of vaults,
// budget and previous opt-in with which pickup is turned on. Nothing here is
// kept between calls; the setting lives in the team's cloud.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::tasks {

inline constexpr std::string_view kStayedOff =
    "Task pickup stayed off: Corvex did not say which vaults this project picks up tasks from. Check again in a "
    "moment.";

// The value of the first line that begins with `label` (lines trimmed), trimmed.
std::optional<std::string> labelled(std::string_view text, std::string_view label);

// Every refusal row as {when, code, title, fix}.
Json refusal_list();

// The state answer of a status text that ran (`succeeded`); without the
// turn-on check (no `can_turn_on`).
Json parse_worker(bool succeeded, std::string_view out, std::string_view err);

// The pickup state read in `cwd` (the home folder when it is no folder).
Json worker(const std::string& cwd);
// Resumes pickup, then the state read in the home folder.
Json worker_resume();

// The plan of a status command's output; the stayed-off answer for every failure.
Json parse_turn_on_plan(bool succeeded, std::string_view out);
Json worker_turn_on_plan(const std::string& cwd);

}  // namespace corvex::tasks
