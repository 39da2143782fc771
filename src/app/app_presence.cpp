/*
 * Leaves a small fixed file in the companion's data folder, working on a detached thread so that
 * start-up does not wait for the disk. `ensure` checks the data folder, then the "app" folder,
 * then any marker already there, and writes only when that marker is absent or different. The new
 * text goes to a temporary file that is renamed into place, so a reader sees the old marker or the
 * whole new one.
 */
#include "app/app_presence.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/fd_io.hpp"
#include "companion/data_dir.hpp"
#include "companion/instance.hpp"
#include "base/unique_fd.hpp"

namespace corvex::app_presence {
namespace {

namespace fs = std::filesystem;

constexpr const char* MARKER_NAME = "corvex-code.json";

std::unexpected<Error> left_as_is(const fs::path& p, std::string_view found) {
    return fail(fmt::format("{}: {}; left as it is", p.string(), found));
}

std::unexpected<Error> os_fail(int err, const fs::path& p) { return fail(Error::from_errno(err, p.string())); }

Companion find_companion() { return instance::binary() ? Companion::Found : Companion::Missing; }

// The process id and the nanoseconds within the current second keep names apart. A clash makes the
// O_EXCL open fail instead of overwriting a file.
std::string temp_name() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    long long nanos = 0;
    if (since.count() > 0) {
        nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000LL;
    }
    return fmt::format(".{}.{}.{}.tmp", MARKER_NAME, ::getpid(), nanos);
}

// `err` keeps the first failure, and each later step is skipped once it is set, so the rename
// happens only after a full write, flush and close. Any failure after the file is created also
// removes it.
Status write_marker(const fs::path& dir, const fs::path& marker) {
    fs::path tmp = dir / temp_name();
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd) return os_fail(errno, tmp);
    int err = 0;
    if (auto w = fd_io::write_all(fd.get(), MARKER); !w) err = w.error();
    if (!err && ::fsync(fd.get()) != 0) err = errno;
    if (!err && ::close(fd.release()) != 0) err = errno;
    if (!err && ::rename(tmp.c_str(), marker.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return os_fail(err, marker);
    }
    return {};
}

// Whether the file holds exactly the marker text; an error when it cannot be read.
Result<bool> holds_marker(const fs::path& marker) {
    // O_NOFOLLOW refuses a link put here since the caller's `lstat`, and O_NONBLOCK keeps the open
    // from waiting on a named pipe.
    UniqueFd fd(::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return os_fail(errno, marker);
    std::string got;
    char buf[256];
    for (;;) {
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return os_fail(errno, marker);
        if (r == 0) break;
        got.append(buf, static_cast<std::size_t>(r));
        // One byte too many already settles the answer, so a file that has grown is not read to
        // its end.
        if (got.size() > MARKER.size()) return false;
    }
    return got == MARKER;
}

}  // namespace

// `lstat` looks at the name itself, so a link to a folder is not taken for a folder. A folder
// already there keeps its permissions; a new one gets at most 0700.
Status private_dir(const fs::path& dir) {
    for (;;) {
        struct stat st{};
        if (::lstat(dir.c_str(), &st) != 0) {
            int err = errno;
            if (err != ENOENT) return os_fail(err, dir);
            if (::mkdir(dir.c_str(), 0700) == 0) return {};
            if (errno == EEXIST) continue;  // made meanwhile by someone else: look again
            return os_fail(errno, dir);
        }
        if (S_ISLNK(st.st_mode)) return left_as_is(dir, "a link, not a folder");
        if (S_ISDIR(st.st_mode)) return {};
        return left_as_is(dir, "not a folder");
    }
}

Result<Outcome> ensure(Companion companion, const fs::path& companion_data) {
    if (companion == Companion::Missing) return Outcome::NotApplicable;
    struct stat st{};
    if (::stat(companion_data.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return Outcome::NotApplicable;

    fs::path dir = companion_data / "app";
    TRY_VOID(private_dir(dir));
    fs::path marker = dir / MARKER_NAME;

    // A missing marker is no error and falls through to the write below, as does a file of another
    // size.
    if (::lstat(marker.c_str(), &st) != 0) {
        if (errno != ENOENT) return os_fail(errno, marker);
    } else if (S_ISLNK(st.st_mode)) {
        return left_as_is(marker, "a link, not the marker");
    } else if (S_ISDIR(st.st_mode)) {
        return left_as_is(marker, "not a file");
    } else if (static_cast<std::size_t>(st.st_size) == MARKER.size()) {
        // Equal size does not prove equal text, so the content is compared. If it cannot be read,
        // the error is returned and the file is not replaced.
        TRY(bool same, holds_marker(marker));
        if (same) return Outcome::Present;
    }
    TRY_VOID(write_marker(dir, marker));
    return Outcome::Written;
}

Status at_start() {
    try {
        // The lambda captures nothing, so the detached thread depends on no local of this
        // function. Finding the companion and its folder also happens on that thread.
        std::thread([] { (void)ensure(find_companion(), instance::data_dir()); }).detach();
    } catch (const std::system_error& e) {
        return fail("failed to spawn thread", e.what());
    }
    return {};
}

}  // namespace corvex::app_presence
