// The running copy of the app as a whole: the lock that keeps a second copy
// from running, the restart, the sessions recorded in the workspace file, and
// the renaming of an app bundle that still carries the product's former name.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/unique_fd.hpp"

namespace corvex::command {
class Host;
class Registry;
}  // namespace corvex::command

namespace corvex::app {


enum class LockState { Taken, HeldElsewhere };

struct InstanceLock {
    LockState state = LockState::HeldElsewhere;
    // Open while Taken: the lock lasts as long as this stays open. Close-on-exec,
    // so a restarted program never inherits it.
    UniqueFd file;
};

struct LockAttempts {
    int tries = 30;
    std::chrono::milliseconds wait{100};
};

// Opens "instance.lock" (creating it, never truncating) and tries to lock it
// exclusively (flock) without waiting, `tries` times with `wait` after each
// failure; then HeldElsewhere. Only the open's failure is an error. A file
// left behind by a crashed copy is simply locked again.
[[nodiscard]] Result<InstanceLock> take_instance_lock(const std::filesystem::path& path, LockAttempts attempts = {});

// The app bundle holding `exe` (three folders up, named "*.app"), or none.
std::optional<std::filesystem::path> app_bundle(const std::filesystem::path& exe);
// Moves a bundle named "Corvane.app" that holds this product to "Corvex.app"
// beside it; the new path, or none when there was nothing (or no way) to move.
std::optional<std::filesystem::path> rename_legacy_bundle(const std::filesystem::path& exe);

// Restart. The app is asked to exit in order through the host; once it has
// exited, the window shell calls `restart_now` when `restart_requested()`.
bool restart_requested();

// Hands over to the update watcher when an armed update guard (in the host's
// data folder) has a kept copy: the app then exits and the watcher starts the
// next version. Otherwise marks the restart and asks the app to exit.
void restart_app(command::Host& host, const std::filesystem::path& exe);

// Replaces this process with a fresh run of its own executable and the same
// arguments. Returns only when that fails.
[[nodiscard]] Status restart_now();

// `restart_app`.
void register_instance_commands(command::Registry& registry);

}  // namespace corvex::app
