#include "attach/hook_check.hpp"

#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "platform/off_main.hpp"

namespace corvex::attach {

namespace {

using namespace std::chrono_literals;

// The most of the hook's standard output that is read; a longer answer is no
// answer.
constexpr std::uint64_t kMaxAnswerBytes = 1u << 20;
constexpr int kMaxStarts = 5;

// What identifies one version of the companion's file.
struct FileState {
    std::int64_t mtime_ns = 0;
    std::int64_t size = 0;
    std::uint64_t inode = 0;
    bool operator==(const FileState&) const = default;
};

struct Kept {
    fs::path path;
    std::optional<FileState> state;
    bool ok = false;
};

Poisonable<std::optional<Kept>>& kept() {
    static Poisonable<std::optional<Kept>> cache;
    return cache;
}

std::atomic<std::size_t> g_probes{0};

std::optional<FileState> state_of(const fs::path& file) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return FileState{.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     .size = static_cast<std::int64_t>(st.st_size),
                     .inode = static_cast<std::uint64_t>(st.st_ino)};
}

// One run of the hook with the probe request; its standard output, or none
// when it could not start, overran or answered too much. `busy` is set when
// the start was refused because the file is being written.
std::optional<std::string> probe_once(const fs::path& companion, bool& busy) {
    busy = false;
    g_probes.fetch_add(1);
    process::Command cmd(companion.string(), {"hook", "rights"});
    cmd.set_env("COR_VEX_RIGHTS_FILE", std::string(kProbeRightsFile));
    auto out = off_main::output_within(std::move(cmd), kProbeLimit,
                                       off_main::Options{.out_limit = kMaxAnswerBytes,
                                                         .input = std::string(kProbeRequest)});
    if (!out) {
        busy = out.error().message == os_error_text(ETXTBSY);
        return std::nullopt;
    }
    if (out->out_too_large) return std::nullopt;
    return std::move(out->out);
}

bool probe(const fs::path& companion) {
    for (int start = 1; start <= kMaxStarts; ++start) {
        bool busy = false;
        auto answer = probe_once(companion, busy);
        if (answer) return probe_ok(*answer);
        if (!busy || start == kMaxStarts) return false;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

}  // namespace

std::pair<std::string, Json> hook_group(std::string_view companion_word) {
    Json hook = Json::object();
    hook["type"] = "command";
    hook["command"] = std::string(companion_word) + " hook rights";
    Json group = Json::object();
    group["matcher"] = kHookMatcher;
    group["hooks"] = Json::array({std::move(hook)});
    return {"PreToolUse", std::move(group)};
}

bool probe_ok(std::string_view text) {
    for (std::size_t start = 0; start <= text.size();) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = text::trim_ascii(line);
        if (!line.empty()) {
            if (auto doc = parse_json(line)) {
                static const Json::json_pointer kDecision("/hookSpecificOutput/permissionDecision");
                if (doc->contains(kDecision) && (*doc)[kDecision] == "deny") return true;
            }
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return false;
}

bool local_hook_ok(const fs::path& companion) {
    const auto state = state_of(companion);
    if (auto held = kept().lock()) {
        const auto& entry = **held;
        if (entry && entry->path.lexically_normal() == companion.lexically_normal() && entry->state == state)
            return entry->ok;
    }
    // No lock is held while the companion runs: two checks at once may each
    // probe, and the later answer is kept.
    const bool ok = probe(companion);
    if (auto held = kept().lock()) **held = Kept{.path = companion, .state = state, .ok = ok};
    return ok;
}

std::string missing_hook(std::string_view where) {
    return "Role rights are on, but the Corvex " + std::string(where) +
           " has no cor-vex hook rights, so this role's rights cannot be enforced. The session was not started. "
           "Install a Corvex with session rights, or turn off \u201cEnforce role rights\u201d in Settings \u203a Roles.";
}

std::size_t probes_started() { return g_probes.load(); }

}  // namespace corvex::attach
