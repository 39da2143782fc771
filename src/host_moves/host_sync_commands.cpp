// The front-end commands of host sync and the bodies they run on the
// blocking worker pool.
#include <string>
#include <vector>

#include "base/nul_text.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "host_moves/host_sync.hpp"
#include "host_moves/remote_move.hpp"
#include "remote/remote.hpp"

namespace corvex::host_sync {

namespace {

using namespace std::chrono_literals;

// Registers three commands, each of which reads its arguments, runs one body and turns the result
// into JSON or a failure. The tick narrows its targets to the valid ones and feeds tick_with the
// callbacks for host reports, same-work tests and commit relations. Freshen and bring test the
// folder names before any script is built from them. Bring also drops the host's cached report,
// which ties it to the next tick.
Result<Json> answer_text(std::expected<std::string, std::string> r) {
    if (!r) return fail(std::move(r).error());
    return Json(std::move(*r));
}

// The full comparison reads both folders, so it runs only when same_cached has no recent answer
// for these two rows. A failed read counts as not the same, and that answer is cached like any
// other.
bool same_here_and_there(const Target& t, const Row& here, const Row& there) {
    return same_cached(here, there, [&] {
        auto both = remote_move::read_both_as(remote_move::mac_runner(), host_sh(t.alias), here.path, there.path, t.label,
                                              remote_move::Names{"this computer", "the host"});
        if (!both) return false;
        const auto* b = std::get_if<remote_move::Both>(&*both);
        return b && b->from.same_work(b->to);
    });
}

// Only the host is asked, with this computer's head as the commit to compare. A run that fails
// gives Unreadable, so one unreachable host does not fail the tick.
Rel relation_here_and_there(const Target& t, const Row& here, const Row& there) {
    auto run = host_sh(t.alias)(rel_script(there.path, here.head), std::nullopt, 30s);
    if (!run) return Rel{Rel::Kind::Unreadable, 0};
    return parse_rel(utf8::lossy(run->out));
}

}  // namespace

std::expected<Tick, std::string> tick(const std::vector<Target>& targets, bool fetch) {
    const std::vector<Target> kept = keep_valid(targets);
    // Stored before the empty test, so a tick without valid targets still hands over its empty
    // list.
    set_targets(kept);
    if (kept.empty()) return Tick{};
    return tick_with(
        remote_move::mac_runner(), [&](const std::string& alias) { return std::optional<HostRep>(host_report(alias, kept)); },
        same_here_and_there, relation_here_and_there, kept, fetch);
}

std::expected<std::string, std::string> freshen(const std::string& alias, const std::string& rcwd) {
    // Both values end up in commands for the host, so they are tested as text first. The final
    // true adds the jail test in the shell there.
    if (!alias_valid(alias) || !remote::jail_ok(rcwd)) return std::unexpected(std::string("invalid folder"));
    return freshen_with(alias, host_sh(alias), remote::rexpr(rcwd), rcwd, true);
}

std::expected<std::string, std::string> bring(const std::string& alias, const std::string& label,
                                              const std::string& path, const std::string& host_path) {
    // The local path must be absolute because bring_with passes it to cd as it stands; a relative
    // one would depend on the runner's working folder.
    if (!remote::jail_ok(host_path) || path.empty() || path.front() != '/') {
        return std::unexpected(std::string("invalid folder"));
    }
    auto home = remote_move::host_home(alias);
    if (!home) return std::unexpected(home.error());
    if (auto refused = remote_move::jailed(alias, host_path, {})) return std::unexpected(*refused);
    const Runner mac = remote_move::mac_runner();
    // Captures by reference, which holds because bring_with uses it only before this function
    // returns.
    FetchFn fetch = [&](const std::string& p, const std::string& folder, const std::string& branch) {
        return fetch_from_host_with(mac, alias, p, folder, branch);
    };
    auto out = bring_with(mac, alias, host_sh(alias), fetch, *home, label, path, host_path, true);
    // Dropped after a refusal too, since part of the work may have been done. Otherwise
    // host_report_with could serve the old rows for up to 150 seconds.
    if (auto lock = shared().lock()) (*lock)->reports.erase(alias);
    return out;
}

void register_commands(command::Registry& registry) {
    registry.add("host_sync_tick", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::HostSyncTick<Target>::read(call));
        // A target given as an array carries no member names for the call's
        // own check of folders, so its two folders are checked here.
        for (const Target& t : a.targets) {
            TRY_VOID(nul_free(t.root, "folder"));
            TRY_VOID(nul_free(t.remote_root, "folder"));
        }
        auto t = tick(a.targets, a.fetch);
        if (!t) return fail(std::move(t).error());
        return t->to_json();
    });
    registry.add("host_sync_freshen", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::HostSyncFreshen::read(call));
        return answer_text(freshen(a.alias, a.rcwd));
    });
    registry.add("host_sync_bring", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::HostSyncBring::read(call));
        // The label only names the host in the answer's sentences.
        return answer_text(bring(a.alias, utf8::shortened(a.label), a.path, a.host_path));
    });
}

}  // namespace corvex::host_sync
