/*
 * Finds programs through the login shell's PATH and remembers whether a companion program offers
 * client calls. which takes its folder list from login_path, falls back to the process's own PATH,
 * and leaves the search to the platform layer. has_client_calls keeps its answers in a
 * process-wide map behind a lock.
 */
#include "companion/acp.hpp"

#include <sys/stat.h>

#include <compare>
#include <cstdint>
#include <map>
#include <vector>

#include "base/poison_lock.hpp"
#include "base/utf8.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"
#include "platform/shellenv.hpp"

namespace corvex::acp {

namespace fs = std::filesystem;

namespace {

// Ordered by path, then size, then modification time, so a file replaced at the same path normally
// gets a new key.
struct ProbeKey {
    std::string path;
    std::uintmax_t size;
    std::int64_t mtime_ns;
    auto operator<=>(const ProbeKey&) const = default;
};

// Allocated once and never destroyed, so threads still running during exit can use it.
Poisonable<std::map<ProbeKey, bool>>& probes() {
    static auto* seen = new Poisonable<std::map<ProbeKey, bool>>();
    return *seen;
}

}  // namespace

std::optional<std::string> login_path() {
    // The PATH of the capture sessions start with...
    const shellenv::SharedEnv env = shellenv::login_env();
    if (env && shellenv::login_env_from_shell()) {
        const auto it = env->find("PATH");
        if (it != env->end() && !it->second.empty()) return it->second;
    }
    // ...or, when the login shell would not give its environment, the PATH
    // it prints alone, asked once (a function-local static is initialised
    // exactly once, the other callers waiting for it).
    static const std::optional<std::string> printed = shellenv::capture_login_path();
    return printed;
}

bool is_executable(const fs::path& path) { return platform::runnable(path); }

std::optional<fs::path> which(std::string_view name) {
    if (name.empty()) return std::nullopt;
    if (name.find_first_of("/\\") != std::string_view::npos) {
        fs::path path(name);
        if (is_executable(path)) return path;
        return std::nullopt;
    }

    std::optional<std::string> list = login_path();
    if (!list) {
        const char* own = ::getenv("PATH");
        if (!own || !utf8::valid(own)) return std::nullopt;
        list = own;
    }
    return platform::first_runnable(platform::absolute_path_folders(*list), name);
}

bool has_client_calls(const fs::path& path, std::chrono::milliseconds limit) {
    struct stat st{};
    // A missing file answers false without being remembered, so it is probed once it appears.
    if (::stat(path.c_str(), &st) != 0) return false;
    const ProbeKey key{path.string(), static_cast<std::uintmax_t>(st.st_size),
                       static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
    // The lock ends with this block and is not held while the program runs, so a slow probe does
    // not hold up other callers. Two callers may therefore probe the same file at once.
    if (auto held = probes().lock()) {
        if (auto it = (*held)->find(key); it != (*held)->end()) return it->second;
    }
    process::Command help(path.string(), {"client", "--help"});
    auto ran = off_main::output_within(std::move(help), limit);
    const bool offers = ran && ran->status.success();
    if (auto held = probes().lock()) {
        // Drops answers for earlier versions of the file, leaving one entry per path.
        std::erase_if(**held, [&](const auto& entry) { return entry.first.path == key.path; });
        (**held)[key] = offers;
    }
    return offers;
}

}  // namespace corvex::acp
