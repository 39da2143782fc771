// The host session operations: each runs one of the scripts of
// host_sessions.cpp on the host and reads its answer.
#include "remote/host_sessions.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "git/runner.hpp"
#include "remote/host_runs.hpp"
#include "remote/runner.hpp"

namespace corvex::remote {
namespace {

using namespace std::chrono_literals;

std::mutex g_swept_mutex;
std::set<std::string> g_swept;  // aliases swept in this app run

std::string ops_trim(std::string_view s) { return std::string(utf8::trim(utf8::lossy(s))); }

bool ops_nonce_ok(std::string_view nonce) {
    return nonce.size() == 64 && std::all_of(nonce.begin(), nonce.end(), [](char c) {
               return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

std::expected<void, std::string> submit(const std::string& alias, std::string_view id, std::string_view text,
                                        std::uint32_t delay_ms) {
    if (!alias_ok(alias)) return std::unexpected(std::string("invalid host"));
    auto ran = run(alias, submit_script(id, text, delay_ms, buffer_name()), 30s);
    if (!ran) return std::unexpected(ran.error());
    if (ran->ok) return {};
    if (ran->code == 255) return std::unexpected(explain(alias, ran->err));
    return std::unexpected(fmt::format("The message could not be delivered on {} ({}).", alias, ops_trim(ran->err)));
}

std::expected<void, std::string> enter(const std::string& alias, std::string_view id) {
    auto ran = run(alias, enter_script(id), 15s);
    if (!ran) return std::unexpected(ran.error());
    if (ran->ok) return {};
    return std::unexpected(explain(alias, ran->err));
}

std::expected<bool, std::string> interrupt_if_frozen(const std::string& alias, std::string_view id) {
    auto ran = run(alias, frozen_script(id), 20s);
    if (!ran) return std::unexpected(ran.error());
    if (!ran->ok) return std::unexpected(explain(alias, ran->err));
    return ops_trim(ran->out) == "frozen";
}

std::expected<std::string, std::string> clone(const std::string& alias, std::string_view url, std::string_view folder) {
    if (!clone_url_ok(url)) return std::unexpected(std::string("invalid repository URL"));
    if (!jail_ok(folder)) return std::unexpected(jail_err(alias, folder));
    auto ran = run(alias, clone_script(url, folder), 600s);
    if (!ran) return std::unexpected(ran.error());
    auto parts = sections(ran->out);
    if (parts.contains("jail")) return std::unexpected(jail_err(alias, folder));
    if (auto it = parts.find("done"); it != parts.end()) {
        const std::string path(utf8::trim(it->second));
        if (ran->ok && path.starts_with('/')) return path;
    }
    // git's words may carry the URL with its credentials: shown masked.
    const std::string detail = git::mask(ops_trim(ran->out));
    const std::string lower = utf8::lower(detail);
    for (std::string_view words : {"permission denied", "authentication failed", "could not read username",
                                   "host key verification"}) {
        if (lower.find(words) != std::string::npos)
            return std::unexpected(fmt::format(
                "{0} has no access to {1}. Add a deploy key or a credential for the remote's own git (in a shell on "
                "{0}), then clone again. This computer's keys are never copied. ({2})",
                alias, git::mask(url), detail));
    }
    if (!detail.empty()) return std::unexpected(detail);
    return std::unexpected(explain(alias, ran->err));
}

std::optional<std::string> is_dir(const std::string& alias, std::string_view folder) {
    if (!jail_ok(folder)) return std::nullopt;
    auto ran = run(alias, is_dir_script(folder), 15s);
    if (!ran) return std::nullopt;
    auto parts = sections(ran->out);
    auto it = parts.find("yes");
    if (it == parts.end()) return std::nullopt;
    std::string path(utf8::trim(it->second));
    if (!path.starts_with('/')) return std::nullopt;
    return path;
}

void end_session(const std::string& alias, std::string_view id) {
    if (!alias_ok(alias)) return;
    (void)run(alias, end_script(id), 15s);
}

std::optional<std::uint64_t> sweep_once(const std::string& alias, const std::vector<std::string>& keep_ids) {
    if (!alias_ok(alias)) return std::nullopt;
    {
        std::lock_guard lock(g_swept_mutex);
        if (!g_swept.insert(alias).second) return std::nullopt;
    }
    auto ran = run(alias, sweep_script(keep_ids), 30s);
    if (!ran || !ran->ok) return std::nullopt;
    return read_swept(ran->out);
}

std::expected<std::optional<HostRun>, std::string> reuse_run(const std::string& alias, std::string_view id) {
    auto rec = host_run(id);
    if (!rec || rec->alias != alias) return std::optional<HostRun>();
    auto ran = run(alias, same_script("tmux -L cloud", "grep", id, *rec), 15s);
    if (!ran) return std::unexpected(ran.error());
    if (utf8::lossy(ran->out).find("@@same") == std::string::npos) return std::optional<HostRun>();
    return rec;
}

std::expected<HostRun, std::string> start_run(const std::string& alias, std::string_view home, std::string_view id,
                                              std::string_view folder, const EnvPairs& env, std::string_view line,
                                              std::uint16_t cols, std::uint16_t rows) {
    auto made = read_start(alias, run(alias, start_script(kPrelude, home, id, folder, env, line, cols, rows), 30s));
    if (!made) return made;
    set_run(id, *made);
    return made;
}


std::vector<std::string> live_tmuxes(const std::string& alias, const std::vector<std::string>& ids) {
    std::set<std::string> out;
    for (const auto& id : ids) {
        auto rec = host_run(id);
        if (rec && rec->alias == alias && pinned(*rec)) out.insert(rec->tmux());
    }
    return {out.begin(), out.end()};
}

std::expected<std::vector<std::string>, std::string> live_runs(const std::string& alias,
                                                               const std::vector<std::string>& ids) {
    if (!alias_ok(alias)) return std::unexpected("invalid host " + utf8::shortened(alias));
    if (live_tmuxes(alias, ids).empty()) return std::vector<std::string>{};
    auto ran = run(alias, live_script(live_tmuxes(alias, ids)), 10s);
    if (!ran) return std::unexpected(ran.error());
    if (!ran->ok) {
        if (ran->code == 255) return std::unexpected(explain(alias, ran->err));
        return std::unexpected(fmt::format("{}: could not list the sessions ({})", alias, ops_trim(ran->err)));
    }
    const auto parts = sections(ran->out);
    const auto servers = live_tmuxes(alias, ids);
    std::vector<std::string> live;
    for (const auto& id : ids) {
        auto rec = host_run(id);
        if (!rec || rec->alias != alias || !pinned(*rec)) continue;
        auto at = std::find(servers.begin(), servers.end(), rec->tmux());
        if (at == servers.end()) continue;
        auto sec = parts.find("t" + std::to_string(at - servers.begin()));
        if (listed_live(sec == parts.end() ? std::string_view{} : std::string_view(sec->second), id, *rec))
            live.push_back(id);
    }
    return live;
}

std::expected<std::pair<std::uint32_t, std::uint32_t>, std::string> check_proof(const std::string& alias,
                                                                                std::string_view id,
                                                                                std::string_view nonce) {
    auto rec = host_run(id);
    if (!alias_ok(alias) || !ops_nonce_ok(nonce)) return std::unexpected(std::string("invalid proof"));
    if (!rec)
        return std::unexpected(fmt::format(
            "The app started no session {} on a host (it runs on this computer, as an ACP agent, or has ended).", id));
    if (rec->alias != alias) return std::unexpected(fmt::format("Session {} runs on {}, not on {}.", id, rec->alias, alias));
    if (!pinned(*rec))
        return std::unexpected(
            fmt::format("The app has no pinned tmux for session {} on {}; start the session again.", id, alias));
    auto ran = run_clean(alias,
                         "sock=\"$HOME\"/'.local/share/cloud-remote/run'/app.sock\n" +
                             proof_script(id, *rec, "cloud-proof-" + std::string(nonce)),
                         15s);
    if (!ran) return std::unexpected(ran.error());
    return proof_answer(utf8::lossy(ran->out));
}

std::vector<std::string> attach_argv(const std::string& alias, std::string_view home, std::string_view id,
                                     const HostRun& rec, bool replay, std::uint16_t rows) {
    std::vector<std::string> argv{ssh_path()};
    for (const auto& a : base_args()) argv.push_back(a);
    argv.insert(argv.end(), {"-tt", alias, "--", "bash", "-c"});
    argv.push_back(sq(std::string(kPrelude) + "; " + attach_body(home, id, rec, replay, rows)));
    return argv;
}

namespace testing {
void reset_swept() {
    std::lock_guard lock(g_swept_mutex);
    g_swept.clear();
}
}  // namespace testing

}  // namespace corvex::remote
