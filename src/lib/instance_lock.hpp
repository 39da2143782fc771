// The single-instance lock: an exclusive lock on "instance.lock" in the data
// folder, held for as long as the file stays open. A lock file left behind by
// a crashed copy blocks nothing: only a live holder of the lock does.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

#include "error.hpp"
#include "unique_fd.hpp"

namespace corvex::lib {

struct LockAttempts {
    int count = 30;
    std::chrono::milliseconds wait{100};
};

// Opens (creating, never truncating) the lock file and tries to lock it up to
// `attempts.count` times, waiting between tries. The open descriptor when the
// lock is taken (keep it open; it is close-on-exec, so a restart does not
// inherit it); none when another process still holds it after the last wait
// (about 3 s by default). The error is only for a file that cannot be opened.
[[nodiscard]] Result<std::optional<UniqueFd>> take_instance_lock(const std::filesystem::path& path,
                                                                  LockAttempts attempts = {});

}  // namespace corvex::lib
