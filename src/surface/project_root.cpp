/*
 * Asks git for the common folder of a path and strips its tail to get the main checkout.
 * `project_root_at` first applies the purely lexical `held_back` test, then looks at the disk,
 * then starts git under a time limit. That limit sits in one atomic, which the `testing` setter
 * replaces.
 */
#include "surface/project_root.hpp"

#include <atomic>
#include <system_error>

#include "base/utf8.hpp"
#include "platform/git_env.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace corvex::surface {
namespace {

namespace fs = std::filesystem;

std::atomic<std::int64_t> g_limit_ns{0};

// A stored value of zero or less means `kRootGitLimit`.
std::chrono::nanoseconds git_limit() {
    const auto n = g_limit_ns.load();
    return n > 0 ? std::chrono::nanoseconds(n) : std::chrono::nanoseconds(kRootGitLimit);
}

// Whether `path` is `base` or below it, by whole components.
bool below(const fs::path& path, const fs::path& base) {
    auto p = path.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++p) {
        // A base written `/a/b/` ends in an empty component; without this stop, `/a/b/c` would be
        // compared with it and fail.
        if (b->empty() && std::next(b) == base.end()) break;  // a trailing separator
        if (p == path.end() || *p != *b) return false;
    }
    return true;
}

}  // namespace

bool held_back(const fs::path& folder, const fs::path& home) {
    // Components are compared as written, so `/x/../Volumes/d` would otherwise not be seen to lie
    // in `/Volumes`.
    for (const auto& part : folder)
        if (part == "..") return true;
    for (const char* sub : {"Documents", "Desktop", "Downloads", "Library/Mobile Documents", "Library/CloudStorage"})
        if (below(folder, home / sub)) return true;
    return below(folder, fs::path("/Volumes"));
}

std::optional<std::string> project_root_at(std::string_view folder, bool vouched,
                                           const std::optional<fs::path>& home) {
    const fs::path path{std::string(folder)};
    // Comes before `is_directory`, so a held-back folder is not even looked up on disk.
    if (!vouched && home && held_back(path, *home)) return std::nullopt;
    std::error_code ec;
    if (folder.empty() || !fs::is_directory(path, ec)) return std::string("-");
    process::Command git =
        git_env::command({"-C", std::string(folder), "rev-parse", "--path-format=absolute", "--git-common-dir"},
                         {.no_optional_locks = true, .own_repository = true});
    // A git that never answers (a hung network mount, a wrapper that waits)
    // must not hold a worker of the pool for good.
    auto ran = off_main::output_within(std::move(git), git_limit(), {.out_limit = 1u << 20, .err_limit = 64u << 10});
    // Output over the limit is refused too, since the answer depends on how the text ends.
    if (!ran || !ran->status.success() || ran->out_too_large) return std::nullopt;
    const std::string text = utf8::lossy(ran->out);
    const std::string_view out = utf8::trim(text);
    // `/w/app/.git` gives `/w/app`; a bare `/w/app.git` lacks this tail and gives none.
    constexpr std::string_view kTail = "/.git";
    if (!out.ends_with(kTail)) return std::nullopt;
    return std::string(out.substr(0, out.size() - kTail.size()));
}

namespace testing {
void set_root_git_limit(std::chrono::nanoseconds limit) { g_limit_ns.store(limit.count()); }
}  // namespace testing

}  // namespace corvex::surface
