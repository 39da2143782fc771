// The front end's worktree commands: `worker_worktree` (make or take a
// session's worktree before it starts), `worktree_holder` (who holds a
// worktree and whether this app may clear it), `worktree_clear`,
// `worktree_close` and `worktree_release`. Each runs its script where the
// worktree lies; close and release hand a removed worktree's build folder to
// `drop_build_later`.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "rights/holder.hpp"

namespace corvex::app {
struct AppState;
}  // namespace corvex::app

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::rights {

// The sessions that run in this app now: local terminals with a known
// process, sessions of the agent runtime's drivers (headless and protocol
// sessions), and sessions being started.
std::vector<std::string> running_here(app::AppState& state);

// The holder of the worktree at `path`, here or on a host.
[[nodiscard]] Result<std::optional<HolderInfo>> holder_at(const std::optional<std::string>& host,
                                                          const std::string& path);
[[nodiscard]] Result<std::optional<HolderInfo>> local_holder(const std::string& path);

// Clears the holder here (under the lock, only while it is still the given one).
[[nodiscard]] Status local_clear(const std::string& path, const std::string& session, const std::string& at);

// The commands' work, apart from the front end's arguments.
[[nodiscard]] Result<Json> holder_view(app::AppState& state, const std::optional<std::string>& host,
                                       const std::string& path);
[[nodiscard]] Status clear_holder(app::AppState& state, const std::optional<std::string>& host,
                                  const std::string& path, const std::string& session, const std::string& at);
[[nodiscard]] Result<Closed> close_worktree(app::AppState& state, const std::optional<std::string>& host,
                                            const std::string& path, const std::string& id);
[[nodiscard]] Result<bool> release_worktree(app::AppState& state, const std::optional<std::string>& host,
                                            const std::string& path, const std::string& id, bool drop);

void register_worktree_commands(command::Registry& registry);

}  // namespace corvex::rights
