/*
 * Runs small lookups around a terminal and registers them as commands, handing failures back to
 * the caller through `TRY`. The git and Claude Code lookups share one path: run a program, decode
 * its output leniently, trim it, then accept it only if the exit was successful and something
 * usable remains. The sccache lookup cannot fail and answers with an object either way. The
 * sub-folder rule is a plain filter with no command of its own.
 */
#include "terminals/side_commands.hpp"

#include <chrono>

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "companion/acp.hpp"
#include "git/runner.hpp"
#include "platform/git_env.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "platform/shellenv.hpp"
#include "rights/session_env.hpp"
#include "terminals/iterm.hpp"
#include "terminals/term_agent.hpp"

namespace corvex::terminals {
namespace {

using namespace std::chrono_literals;

// git answers a local question at once; a hung one must not pin a worker.
constexpr auto kGitLimit = 30s;
// No remote URL comes near this; more is not an answer worth keeping.
constexpr std::uint64_t kOriginOutLimit = 1 << 20;

bool mentions_claude_code(std::string_view line) {
    return text::lower_ascii(line).find("claude code") != std::string::npos;
}

}  // namespace

Result<std::string> git_origin(const std::filesystem::path& root) {
    process::Command git = git_env::command({"-C", root.string(), "remote", "get-url", "origin"}, {});
    TRY(auto out, off_main::output_within(std::move(git), kGitLimit, {.out_limit = kOriginOutLimit}));
    const std::string url(utf8::trim(utf8::lossy(out.out)));
    // The exit status alone is not enough: a successful run that printed only white space leaves
    // `url` empty after the trim, and an answer past 1 MiB (1 << 20 bytes) is refused rather than
    // used in part.
    if (!out.status.success() || out.out_too_large || url.empty()) return fail(std::string(kNoOrigin));
    return git::mask(url);
}

std::optional<std::string> version_line(std::string_view out) {
    // Lines are views into this decoded copy, so the hit is returned as a string of its own.
    const std::string text = utf8::lossy(out);
    std::string_view rest(text);
    while (!rest.empty()) {
        // `Hi\n2.1.0 (Claude Code)\n` first gives the empty piece after the last line break, which
        // is skipped, then `2.1.0 (Claude Code)`, which is returned; `Hi` is not looked at.
        auto nl = rest.rfind('\n');
        std::string_view line = nl == std::string_view::npos ? rest : rest.substr(nl + 1);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(0, nl);
        line = utf8::trim(line);
        if (line.empty()) continue;
        if (mentions_claude_code(line) || text::is_ascii_digit(line.front())) return std::string(line);
    }
    return std::nullopt;
}

Result<std::string> claude_version() {
    TRY(auto out, shellenv::claude_version());
    auto line = version_line(out.out);
    // A non-zero exit fails even when a version line was printed.
    if (!out.status.success() || !line) return fail(std::string(kNoClaude));
    return *line;
}

Json sccache_status() {
    const bool found = rights::sccache_here().has_value();
    Json j = Json::object();
    j["found"] = found;
    j["hint"] = found ? "" : std::string(kSccacheHint);
    return j;
}

std::vector<std::string> probed_subfolders(const std::vector<ListedEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        if (e.folder && !e.name.starts_with('.') && !e.name.ends_with(".app")) out.push_back(e.name);
    }
    return out;
}

void register_side_commands(command::Registry& registry) {
    registry.add("term_agent", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        return term_agent::term_agent(state->pty, call);
    });
    registry.add("iterm_profile", [](command::Call&) -> Result<Json> {
        TRY(auto profile, iterm::import_profile({.home = platform::home(), .plutil = iterm::command_plutil()}));
        return profile.to_json();
    });
    registry.add("git_origin", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GitOrigin::read(call));
        TRY(auto url, git_origin(a.root));
        return Json(url);
    });
    registry.add("claude_version", [](command::Call&) -> Result<Json> {
        TRY(auto line, claude_version());
        return Json(line);
    });
    registry.add("sccache_status", [](command::Call&) -> Result<Json> { return sccache_status(); });
}

}  // namespace corvex::terminals
