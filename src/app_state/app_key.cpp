/*
 * Holds one random key per process and hands it out as name and value pairs, while the nofollow
 * helpers do the file work beneath the companion's folder. at_launch() fills g_key through
 * write_in() and then raises g_filled, which the readers and at_exit() test first.
 */
#include "app_state/app_key.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>
#include <vector>

#include "platform/nofollow.hpp"

namespace corvex::app_key {
namespace {

namespace fs = std::filesystem;

constexpr const char* FOLDER = "agents";
constexpr const char* FILE_NAME = "app-launch.key";

std::once_flag g_once;
std::optional<std::string> g_key;
// The release store follows the write of g_key, so a thread that loads true with acquire order
// also sees the key.
std::atomic<bool> g_filled{false};

const std::vector<std::string> kParents = {FOLDER};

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
        got += static_cast<std::size_t>(r);
    }
    return true;
}

std::optional<std::string> write_in(const fs::path& folder) {
    // The root may be reached through a link (it is the companion's choice);
    // only what lies beneath it is confined.
    if (!nofollow::make_root(folder)) return std::nullopt;
    // Must come before the write below, which is told not to replace an existing file; a key file
    // from an earlier launch would otherwise leave this one without a key.
    if (!nofollow::remove_beneath(folder, kParents, FILE_NAME)) return std::nullopt;
    std::byte bytes[32];
    if (!random(bytes)) return std::nullopt;
    static constexpr char digits[] = "0123456789abcdef";
    std::string key;
    key.reserve(64);
    for (std::byte b : bytes) {
        auto v = std::to_integer<unsigned>(b);
        // Each byte gives two digits, high half first: 0x3C becomes "3" and then "c".
        key.push_back(digits[v >> 4]);
        key.push_back(digits[v & 0xF]);
    }
    auto written = nofollow::write_beneath(folder, kParents, FILE_NAME, key,
                                           {.mode = 0600, .folder_mode = 0700, .replace = nofollow::Replace::No});
    if (!written) return std::nullopt;
    return key;
}

void at_launch(const std::filesystem::path& companion_dir) {
    std::call_once(g_once, [&companion_dir] {
        g_key = write_in(companion_dir);
        g_filled.store(true, std::memory_order_release);
    });
}

std::optional<Pair> launch_env() { return pair_with(ENV_NAME); }

std::optional<Pair> header() { return pair_with(HEADER_NAME); }

void at_exit(const std::filesystem::path& companion_dir) {
    if (!g_filled.load(std::memory_order_acquire) || !g_key) return;
    (void)nofollow::remove_beneath(companion_dir, kParents, FILE_NAME, std::string_view(*g_key));
}

namespace testing {
void set_key(std::optional<std::string> key) {
    // Spends the once flag with an empty call, so a later at_launch() neither overwrites the key
    // set here nor writes a file.
    std::call_once(g_once, [] {});
    g_key = std::move(key);
    g_filled.store(true, std::memory_order_release);
}
}  // namespace testing

}  // namespace corvex::app_key
