/*
 * Makes a random key once per process, stores it as hex text beneath the data folder and gives it
 * out as name and value pairs. at_launch() runs write_in(), which clears an old file before
 * creating a new one, then publishes the result through g_filled; launch_env() and header() answer
 * none until that has happened. at_exit() takes the file away again. Beneath the root, files and
 * folders are opened relative to an open folder descriptor, and a link found there is refused.
 */
#include "app_key.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <system_error>

#include "bus.hpp"
#include "unique_fd.hpp"

namespace corvex::app_key {
namespace {

namespace fs = std::filesystem;

constexpr const char* FOLDER = "agents";
constexpr const char* FILE_NAME = "app-launch.key";

std::once_flag g_once;
std::optional<std::string> g_key;
// Set with release order after g_key is written; a reader that loads true with acquire order
// therefore sees the finished key. g_key does not change after that, so reads need no lock.
std::atomic<bool> g_filled{false};

// The root folder itself may be reached through a link (it is the companion's
// choice); only what lies beneath it is confined.
bool make_root(const fs::path& root) {
    std::error_code ec;
    if (fs::is_directory(root, ec)) return true;
    if (root.has_parent_path()) {
        fs::create_directories(root.parent_path(), ec);
        if (ec) return false;
    }
    if (::mkdir(root.c_str(), 0700) == 0) return true;
    // EEXIST can mean that another process made the folder after the first look, or that something
    // else holds the name; only a folder counts as success.
    return errno == EEXIST && fs::is_directory(root, ec);
}

enum class Walk { Folder, Missing, Refused };

// Opens `name` beneath `dirfd` as a plain folder, never through a link.
Walk open_folder(int dirfd, const char* name, UniqueFd& out) {
    struct stat st{};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return Walk::Missing;
    if (!S_ISDIR(st.st_mode)) return Walk::Refused;
    out.reset(::openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Swapped for a link or removed between the two looks.
    return out ? Walk::Folder : Walk::Refused;
}

bool read_equals(int dirfd, const char* name, const std::string& expected) {
    // O_NONBLOCK keeps the open from waiting for a writer if the name turns out to be a FIFO.
    UniqueFd fd(::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;
    std::string got;
    char buf[256];
    for (;;) {
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got.append(buf, static_cast<std::size_t>(r));
        // Gives up once the content is longer than the key: with 64 bytes expected, a first read
        // of 256 already ends the loop, so a huge file is not read whole.
        if (got.size() > expected.size()) return false;
    }
    return got == expected;
}

enum class Removed { Yes, Nothing, Refused };

// Removes root/agents/app-launch.key; with `expected`, only when the file holds
// exactly those bytes.
Removed remove_key_file(const fs::path& root, const std::optional<std::string>& expected) {
    UniqueFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) return Removed::Nothing;
    UniqueFd dir;
    switch (open_folder(rootfd.get(), FOLDER, dir)) {
    case Walk::Missing: return Removed::Nothing;
    case Walk::Refused: return Removed::Refused;
    case Walk::Folder: break;
    }
    struct stat st{};
    if (::fstatat(dir.get(), FILE_NAME, &st, AT_SYMLINK_NOFOLLOW) != 0) return Removed::Nothing;
    // Refused makes write_in() give up, whereas Nothing lets it go on to create the file.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return Removed::Refused;
    if (expected && !read_equals(dir.get(), FILE_NAME, *expected)) return Removed::Nothing;
    if (::unlinkat(dir.get(), FILE_NAME, 0) != 0) return Removed::Refused;
    return Removed::Yes;
}

// Writes root/agents/app-launch.key with mode 600; the name must be free.
bool write_key_file(const fs::path& root, const std::string& key) {
    UniqueFd rootfd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!rootfd) return false;
    UniqueFd dir;
    switch (open_folder(rootfd.get(), FOLDER, dir)) {
    case Walk::Refused: return false;
    case Walk::Folder: break;
    case Walk::Missing:
        if (::mkdirat(rootfd.get(), FOLDER, 0700) != 0) return false;
        if (open_folder(rootfd.get(), FOLDER, dir) != Walk::Folder) return false;
        break;
    }
    UniqueFd fd(::openat(dir.get(), FILE_NAME, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return false;
    // The umask can take bits from the mode given to openat: under 0277 the file would get 0400.
    // This sets exactly 0600.
    bool ok = ::fchmod(fd.get(), 0600) == 0;
    std::string_view rest = key;
    while (ok && !rest.empty()) {
        ssize_t w = ::write(fd.get(), rest.data(), rest.size());
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = false;
            break;
        }
        // A write may take fewer bytes than offered: if 40 of 64 go in, the next round offers the
        // other 24.
        rest.remove_prefix(static_cast<std::size_t>(w));
    }
    ok = ok && ::fsync(fd.get()) == 0;
    // A half-written key must not stay behind, since the caller reports no key for this launch.
    if (!ok) ::unlinkat(dir.get(), FILE_NAME, 0);
    return ok;
}

std::optional<Pair> pair_with(const char* name) {
    if (!g_filled.load(std::memory_order_acquire) || !g_key) return std::nullopt;
    return Pair{name, *g_key};
}

}  // namespace

bool random(std::span<std::byte> buffer) {
    if (buffer.size() > std::numeric_limits<std::uint32_t>::max()) return false;
    std::size_t got = 0;
    while (got < buffer.size()) {
        ssize_t r = ::getrandom(buffer.data() + got, buffer.size() - got, 0);
        if (r < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // getrandom may fill only part of the buffer, so the next call starts behind what is
        // already there.
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<std::string> write_in(const fs::path& folder) {
    if (!make_root(folder)) return std::nullopt;
    if (remove_key_file(folder, std::nullopt) == Removed::Refused) return std::nullopt;
    std::byte bytes[32];
    if (!random(bytes)) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(64);
    for (std::byte b : bytes) {
        auto v = std::to_integer<unsigned>(b);
        // High half first: 0xA7 gives 10, then 7, hence "a7"; 32 bytes become 64 digits.
        key.push_back(digits[v >> 4]);
        key.push_back(digits[v & 0xF]);
    }
    if (!write_key_file(folder, key)) return std::nullopt;
    return key;
}

void at_launch() {
    std::call_once(g_once, [] {
        g_key = write_in(bus::data_dir());
        // Set even when no key could be made; the failure is final for this process, as the once
        // flag is spent.
        g_filled.store(true, std::memory_order_release);
    });
}

std::optional<Pair> launch_env() { return pair_with(ENV_NAME); }

std::optional<Pair> header() { return pair_with(HEADER_NAME); }

void at_exit() {
    if (!g_filled.load(std::memory_order_acquire) || !g_key) return;
    (void)remove_key_file(bus::data_dir(), g_key);
}

}  // namespace corvex::app_key
