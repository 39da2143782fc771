// The going-back plan (what moving the worktree to a target tree would
// change, and which paths it leaves alone) and the preview of going back to
// a point, which changes nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "rewind/op.hpp"

namespace corvex::rewind {

namespace fs = std::filesystem;

// One entry of git's raw difference from the present tree to the target.
struct Change {
    std::string path;
    std::string old_mode;
    std::string new_mode;
    std::string old_id;
    std::string new_id;
    std::string status;
    bool operator==(const Change&) const = default;
};

struct Plan {
    std::vector<std::pair<Change, fs::path>> planned;  // with the full path in the worktree
    std::vector<std::string> left;                     // left as they are on disk
};

// Submodules, paths below a folder that is a link, and paths the target adds
// where something not in the present snapshot lies (an ignored file) are left.
[[nodiscard]] Result<Plan> plan(const Op& op, const fs::path& folder, const std::string& present,
                                const std::string& target);

// {"files": [{"path", "status"}], "left", "head_moved", "busy"} of going back to point `n`.
[[nodiscard]] Result<Json> preview(const std::string& session, std::uint32_t n, const Flag& flag);

// Runs `work` with a fresh flag registered under `op_id` (replacing one there)
// and removes the registration when it ends.
[[nodiscard]] Result<Json> with_op(const std::string& op_id, const std::function<Result<Json>(const Flag&)>& work);

}  // namespace corvex::rewind
