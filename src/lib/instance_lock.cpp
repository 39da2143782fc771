/*
 * Opens the lock file and polls for an exclusive lock, handing the open descriptor to the caller
 * on success.
 */
#include "lib/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <thread>

namespace corvex::lib {

Result<std::optional<UniqueFd>> take_instance_lock(const std::filesystem::path& path, LockAttempts attempts) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) {
        int err = errno;
        return fail(fmt::format("The lock file {} could not be opened: {}", path.string(), os_error_text(err)));
    }
    for (int i = 0; i < attempts.count; ++i) {
        // Non-blocking, so the loop keeps control of the waiting: by default 30 tries, 100 ms
        // apart.
        if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return std::optional<UniqueFd>(std::move(fd));
        std::this_thread::sleep_for(attempts.wait);
    }
    return std::optional<UniqueFd>{};
}

}  // namespace corvex::lib
