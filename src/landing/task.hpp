// Where one change stands in the latest Landing status the poller holds:
// the `landing_task` lookup, the projects whose queue holds a change under a
// branch (for the land requests and task lands), and `TaskLanding`, the
// record in which both this lookup and the local host's task answers tell
// where a task's change stands. Reads no file and no network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "landing/view.hpp"

namespace corvex::landing {

struct TaskLanding {
    std::string project;
    std::string forge;
    std::string target_branch;
    std::uint64_t number = 0;
    LandState state = LandState::Waiting;
    std::optional<std::string> reason;
    std::optional<std::string> since;
    std::optional<std::uint64_t> position;
};

Json to_json(const TaskLanding& landing);

// The view of a written view (the `status` of an answer): `v` set to 1 and
// each project's `landed` moved to `last_landed`, then read by `parse`.
[[nodiscard]] std::variant<Snapshot, std::string> snapshot_of(const Json& value);

// The `landing_task` answer: {"found": false} or {"found": true, "landing"}.
Json landing_task(std::uint64_t number, const std::optional<std::string>& branch,
                  const std::optional<std::string>& project);

// Names of the projects whose queue holds `number` under exactly the trimmed
// `branch`, in view order; empty without a good last answer or a branch.
std::vector<std::string> projects_with_branch(std::uint64_t number, const std::string& branch);

}  // namespace corvex::landing
