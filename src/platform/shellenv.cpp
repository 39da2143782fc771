/*
 * Learns the environment the login shell sets up and lays it over the commands started from here.
 * A request goes through one cache for the process; on a miss the cache runs the shell, cuts the
 * variables out of its output after a random marker, and falls back to the program's own
 * environment if that yields nothing. The finished map is also published under a second lock, so
 * the latest one can be read while another capture is still running. The separate PATH capture
 * bypasses the cache.
 */
#include "platform/shellenv.hpp"

#include <atomic>

#include <random>

#include <fmt/format.h>

#include "platform/platform.hpp"
#include "base/utf8.hpp"

extern char** environ;

namespace corvex::shellenv {
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kPathMarker = "__CLOUD_PATH__";

// Variables that describe the capturing shell, not the person's environment.
bool describes_capture_shell(std::string_view name) {
    return name == "_" || name == "PWD" || name == "OLDPWD" || name == "SHLVL";
}

std::string nonce() {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
}

}  // namespace

std::array<fs::path, kStartupFiles.size()> startup_files() {
    const fs::path home = platform::home_var_os().value_or(fs::path());
    std::optional<fs::path> zdotdir;
    if (auto z = platform::env_text("ZDOTDIR"); z && !z->empty()) zdotdir = fs::path(*z);
    std::array<fs::path, kStartupFiles.size()> out;
    for (size_t i = 0; i < kStartupFiles.size(); ++i) {
        const std::string_view name = kStartupFiles[i];
        const bool zsh_file = name.starts_with(".z");
        // With home /h and `ZDOTDIR` /z, ".zshrc" becomes /z/.zshrc while ".bashrc" stays
        // /h/.bashrc.
        out[i] = (zsh_file && zdotdir ? *zdotdir : home) / name;
    }
    return out;
}

StartupStates startup_states() {
    StartupStates states;
    const auto files = startup_files();
    for (size_t i = 0; i < files.size(); ++i) {
        std::error_code ec;
        auto t = fs::last_write_time(files[i], ec);
        // A failed read leaves the slot empty, so creating or deleting a file changes the
        // comparison just as an edit does.
        if (!ec) states[i] = t;
    }
    return states;
}

EnvCache::EnvCache(Capture capture, Now now) : m_capture(std::move(capture)), m_now(std::move(now)) {}

SharedEnv EnvCache::get() {
    std::lock_guard env_lock(m_env_lock);
    // States and time are taken before the capture. A file edited while the shell runs then
    // differs from the stored state on the next call and causes a new capture; read afterwards,
    // the edit would be recorded as already seen.
    StartupStates states = startup_states();
    const auto now = m_now();
    // The limit is exclusive: at 1799 s the map is reused, at 1800 s it is captured again.
    if (m_env && m_env->states == states && now - m_env->captured < kMaxAge) return m_env->env;
    auto env = std::make_shared<const EnvMap>(m_capture());
    m_env = Cached{std::move(states), now, env};
    {
        std::lock_guard last_lock(m_last_lock);
        m_last = env;
    }
    return env;
}

SharedEnv EnvCache::last() const {
    std::lock_guard last_lock(m_last_lock);
    return m_last;
}

namespace {
EnvCache& process_cache() {
    static EnvCache cache(capture_login_env);
    return cache;
}
}  // namespace

SharedEnv login_env() { return process_cache().get(); }

SharedEnv login_env_ready() { return process_cache().last(); }

// Fetching the map can trigger a capture, so merely building a command may block while the login
// shell runs.
process::Command command(std::string line) {
    process::Command c(platform::login_shell(), {"-c", std::move(line)});
    if (auto env = login_env()) {
        for (const auto& [name, value] : *env) c.set_env(name, value);
    }
    return c;
}

EnvMap own_environment() {
    EnvMap out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        // The split is at the first '=', so "A=b=c" gives A the value "b=c"; an entry starting
        // with '=' has no name and is skipped.
        if (eq == std::string_view::npos || eq == 0 || !utf8::valid(kv)) continue;
        out.insert_or_assign(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return out;
}

std::optional<EnvMap> parse_env_capture(std::string_view output, std::string_view marker) {
    // An empty marker would match at position 0 and let start-up chatter be read as variables.
    if (marker.empty()) return std::nullopt;
    auto at = output.find(marker);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(at + marker.size());
    EnvMap out;
    bool any = false;
    while (!rest.empty()) {
        auto end = rest.find('\0');
        std::string_view entry = rest.substr(0, end);
        // The last entry may lack its NUL. Without this case `end + 1` would wrap to 0 and the
        // loop would read the same text forever.
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        // Set before the filter below, so output holding just "PWD=/x" gives an empty map, not
        // none, and causes no fallback.
        any = true;
        std::string_view name = entry.substr(0, eq);
        if (describes_capture_shell(name) || !utf8::valid(entry)) continue;
        out.insert_or_assign(std::string(name), std::string(entry.substr(eq + 1)));
    }
    if (!any) return std::nullopt;
    return out;
}

namespace {
// Whether the most recent capture came from the login shell, not from the
// program's own environment standing in for it.
std::atomic<bool> g_from_shell{false};
}  // namespace

bool login_env_from_shell() { return g_from_shell.load(); }

EnvMap capture_login_env() {
    // The marker is printed in two halves, so the script's own text (which a
    // shell may keep in a variable) never contains it whole.
    const std::string head = "__CORVEX_ENV_";
    const std::string tail = nonce() + "__";
    process::Command c(platform::login_shell(),
                       {"-l", "-i", "-c", fmt::format("printf '%s%s' {} {}; env -0", head, tail)});
    // A session of its own: an interactive shell must not reach for the
    // terminal this program may have been started from.
    c.group = process::Group::NewSession;
    auto r = off_main::output_within(std::move(c), 10s);
    // A failed run and a run whose output holds no variables end alike, in the fallback below.
    if (r) {
        if (auto env = parse_env_capture(r->out, head + tail)) {
            g_from_shell.store(true);
            return std::move(*env);
        }
    }
    g_from_shell.store(false);
    return own_environment();
}

std::optional<std::string> parse_login_path(std::string_view output) {
    const std::string text = utf8::lossy(output);
    std::string_view rest(text);
    std::optional<std::string_view> found;
    // Walking forward and keeping the last marker line equals walking backward
    // and stopping at the first.
    while (true) {
        auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // A '\r' is dropped only as part of "\r\n"; one at the very end of the output, with no
        // newline after it, stays in the value.
        if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
        if (line.starts_with(kPathMarker)) found = line.substr(kPathMarker.size());
        if (end == std::string_view::npos) break;
        rest = rest.substr(end + 1);
    }
    if (!found || found->empty()) return std::nullopt;
    return std::string(*found);
}

std::optional<std::string> capture_login_path() {
    // The leading newline puts the marker at the start of a line even if a start-up file printed
    // text without ending it; the parser ignores a marker further along.
    process::Command c(platform::login_shell(),
                       {"-l", "-i", "-c", "printf '\\n__CLOUD_PATH__%s\\n' \"$PATH\""});
    c.group = process::Group::NewSession;
    auto r = off_main::output_within(std::move(c), 15s);
    if (!r) return std::nullopt;
    return parse_login_path(r->out);
}

Result<off_main::Output> claude_version() {
    // The command is built before the 20 s begin, so a capture can add its own time to the wait.
    return off_main::output_within(command("claude --version"), 20s);
}

Result<off_main::Output> companion_version() {
    return off_main::output_within(command("cor-vex --version"), 20s);
}

}  // namespace corvex::shellenv
