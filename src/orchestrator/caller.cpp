/*
 * Decides who is behind a connection to the app's tool endpoints, and records the callers it turns
 * away. `establish` takes the claims of a request and the process at the other end: an initialize
 * is proven and given a token, and later tool calls are checked against what that token was bound
 * to. Local sessions are proven by process descent, sessions on a host by a proof over that host's
 * channel. Facts about processes and hosts come through `World`, with `AppWorld` as the real one.
 * Hook events carry no token and are checked afresh by `hook_refusal`. The logbook folder is
 * shared state under a mutex.
 */
#include "orchestrator/caller.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp/session.hpp"
#include "base/text.hpp"
#include "claude/stream.hpp"
#include "logbook/logbook.hpp"
#include "orchestrator/lead.hpp"
#include "remote/host_runs.hpp"
#include "remote/host_sessions.hpp"
#include "remote/master.hpp"

namespace corvex::caller {
namespace {

namespace fs = std::filesystem;

// The logbook folder refusals go to; none: standard error.
std::mutex g_logbook_mutex;
std::optional<fs::path> g_logbook;  // guarded by g_logbook_mutex

std::string_view route_word(bool queen_route) { return queen_route ? "queen" : "worker"; }
Kind route_kind(bool queen_route) { return queen_route ? Kind::Queen : Kind::Worker; }

// The result of a proof: what the token gets bound to, and the process to report. `source` is a
// view and points only at the literals "host" and "socket".
struct Proven {
    Bind bind;
    std::optional<Pid> pid;
    std::string_view source;
};

std::expected<Proven, std::string> prove(const std::string& session, Kind kind, std::string_view proof,
                                         std::string_view body, std::optional<Pid> pid,
                                         const std::optional<std::string>& alias, World& world) {
    // An alias means the connection came through a host's shared channel. The local process says
    // nothing about the caller then, so the proof is checked on the host.
    if (alias) {
        auto checked = host_prove(*alias, session, kind, false, proof, body,
                                  [&](const std::string& a, const std::string& s, const std::string& c) {
                                      return world.host_check(a, s, c);
                                  });
        if (!checked) return std::unexpected(checked.error());
        // The second value of the check is kept in the bind; later tool calls must give the same
        // one.
        return Proven{HostBind{*alias, checked->second}, checked->first, "host"};
    }
    auto root = world.local_root(session);
    if (!root) return std::unexpected("Session " + session + " has no live process on this machine.");
    if (!pid) return std::unexpected(std::string("The process of this connection is unknown."));
    // Naming a session is not enough: the connecting process must be the session's root or come
    // from it.
    if (!world.descends(*pid, *root))
        return std::unexpected("This connection names session " + session + ", but its process (" +
                               std::to_string(*pid) + ") is not that session's.");
    return Proven{LocalBind{*root}, pid, "socket"};
}

}  // namespace

void reset_for_tests() {
    {
        // The inner scope lets go of the logbook lock before the registry is reset.
        std::lock_guard lock(g_logbook_mutex);
        g_logbook.reset();
    }
    reset_registry_for_tests();
}

Json Caller::to_json() const {
    Json out = Json::object();
    out["session"] = session;
    out["kind"] = std::string(label(kind));
    out["pid"] = pid ? Json(*pid) : Json(nullptr);
    out["pid_source"] = std::string(pid_source);
    return out;
}

std::string Caller::pid_label() const {
    if (!pid) return "pid unknown";
    return "pid " + std::to_string(*pid) + " (" + std::string(pid_source) + ")";
}

// ---- the state ----

void init(const fs::path& data_dir, const fs::path& logbook_dir) {
    {
        std::lock_guard lock(g_logbook_mutex);
        // The first call wins; a later `init` with another folder changes nothing.
        if (!g_logbook) g_logbook = logbook_dir;
    }
    std::error_code ec;
    // With an error code `remove` does not throw, and a missing file is no error.
    fs::remove(data_dir / "cloud-callers.json", ec);
}

// ---- identification ----

Outcome establish(const Knock& knock, std::optional<Pid> pid, World& world) {
    // 1. Process label and channel.
    std::optional<std::string> alias;
    std::string pid_label = "pid unknown";
    if (pid) {
        alias = world.master_alias(*pid);
        // `refusal_event` reads the number back from this label, so its shape matters: "pid 4242
        // (socket)" gives 4242, "pid unknown (host a)" gives null.
        pid_label = alias ? "pid unknown (host " + *alias + ")" : "pid " + std::to_string(*pid) + " (socket)";
    }
    // Over a host's channel the pid is that of the shared connection, not the caller's, so it is
    // not passed on as the caller's own.
    const std::optional<Pid> own_pid = alias ? std::nullopt : pid;
    // `gone` is set when the token is unknown or its session's root or pane no longer fits, so
    // trying again with the same token cannot help.
    auto refused = [&](std::string reason, std::optional<Subject> subject = std::nullopt, bool gone = false) {
        Refusal r = refuse(std::move(reason), subject, pid_label);
        r.gone = gone;
        return Outcome(std::move(r));
    };

    // 2. Trim.
    const std::string session(text::trim_ascii(knock.session));
    const std::string_view token = text::trim_ascii(knock.token);
    const std::string_view lead_value = text::trim_ascii(knock.lead);
    const Kind route = route_kind(knock.queen_route);

    // 3. Lead token.
    if (!lead_value.empty()) {
        if (knock.queen_route) return refused("A Lead token is for the agent endpoint, not for a Derar conversation's.");
        // Checked before the token itself, so a valid Lead token mixed with a session's claims is
        // refused too.
        if (!session.empty() || !token.empty())
            return refused(
                "A Lead token stands alone: this connection also names a session or carries a session's token.");
        if (lead::check(lead_value)) return Identified{Caller{"", own_pid, "socket", Kind::Lead}, std::nullopt};
        return refused("This connection's Lead token is not the one the person issued, or it was revoked. Only the "
                       "person can issue a new one (Settings \u203a Lead token).");
    }

    // Shared by an initialize and a later request that name nothing. The worker endpoint takes
    // such a caller as External; the Derar's endpoint refuses it.
    auto nameless = [&]() -> Outcome {
        if (!knock.queen_route) return Identified{Caller{"", own_pid, "socket", Kind::External}, std::nullopt};
        return refused("This connection names no session: the app did not start it as a Derar conversation.");
    };

    // 4. Initialize.
    if (knock.initialize) {
        if (session.empty()) return nameless();
        if (!session_ok(session)) return refused("This connection names no valid session.");
        const std::optional<Kind> expected = expected_kind(session);
        if (!expected) return refused("Session " + session + " is not one this app equipped with the cloud's tools.");
        // The kind comes from what the app expects for this session, not from the route the caller
        // picked. A worker's session on the Derar's endpoint ends here.
        if (*expected != route)
            return refused("Session " + session + " is a " + std::string(label(*expected)) + " of this app, not a " +
                           std::string(route_word(knock.queen_route)) + ".");
        auto proven = prove(session, *expected, knock.proof, knock.body, own_pid, alias, world);
        if (!proven) return refused(std::move(proven.error()));
        // Reached only after the proof held, so a refused initialize leaves no token behind. This
        // is the one path that returns a token.
        std::string issued = issue(session, *expected, proven->bind);
        return Identified{Caller{session, proven->pid, proven->source, *expected}, std::move(issued)};
    }

    // 5. Requests with a token.
    if (!token.empty()) {
        const std::optional<Holder> entry = holder_of(token);
        if (!entry)
            return refused("This connection's token is not one the app gave out, or its session has ended. Start the "
                           "connection again.",
                           std::nullopt, true);
        // The session may be left out beside a token, but if it is named it must be the token's
        // own.
        if (!session.empty() && session != entry->session)
            return refused("This connection names session " + session + " but belongs to session " + entry->session +
                           ".");
        // From here on the token tells whose connection this is, so refusals name a subject. The
        // earlier ones are logged as "unknown caller".
        const Subject subject{entry->session, entry->kind};
        if (entry->kind != route) return refused("This connection's token is for another endpoint.", subject);
        // Requests that call no tool are answered from the token alone. No process is looked at,
        // so the pid stays empty.
        if (!knock.calls_tool) return Identified{Caller{entry->session, std::nullopt, "socket", entry->kind}, std::nullopt};
        if (const auto* local = std::get_if<LocalBind>(&entry->bind)) {
            if (alias) return refused("This token belongs to a session on this machine, not to one on a host.", subject);
            // Differs when the session has no process now and also when it was started again: a
            // token bound to root 4100 does not carry over to a new root 5200.
            if (world.local_root(entry->session) != std::optional<Pid>(local->root)) {
                revoke_root(entry->session, local->root);
                return refused("Session " + entry->session + "'s process has ended; its token is revoked.", subject,
                               true);
            }
            if (!pid) return refused("The process of this connection is unknown.", subject);
            if (world.descends(*pid, local->root))
                return Identified{Caller{entry->session, pid, "socket", entry->kind}, std::nullopt};
            return refused("This connection carries the token of session " + entry->session + ", but its process (" +
                               std::to_string(*pid) + ") is not that session's.",
                           subject);
        }
        const auto& host = std::get<HostBind>(entry->bind);
        // Also refuses a call that came straight from a process on this machine, which has no
        // alias.
        if (!alias || *alias != host.alias)
            return refused("This token belongs to a session on " + host.alias +
                               ", but the call did not come over that host's channel (it reconnected, or the call took "
                               "another route). Retry the call; if it fails again, start the connection again so the "
                               "app gives a token over " +
                               host.alias + "'s channel.",
                           subject);
        auto checked = host_prove(host.alias, entry->session, entry->kind, true, knock.proof, knock.body,
                                  [&](const std::string& a, const std::string& s, const std::string& c) {
                                      return world.host_check(a, s, c);
                                  });
        if (!checked) return refused(std::move(checked.error()), subject);
        // The proof shows that the session is live; this shows that it is still in the pane the
        // token was given to.
        if (checked->second == host.pane)
            return Identified{Caller{entry->session, checked->first, "host", entry->kind}, std::nullopt};
        revoke(entry->session);
        return refused("Session " + entry->session + "'s pane on " + host.alias +
                           " is not the one its token was given to; the token is revoked.",
                       subject, true);
    }

    // 6. Without a token.
    if (!session.empty())
        return refused("This connection names session " + session +
                       " but carries no token: the app gives one only in the answer to that session's own initialize.");
    return nameless();
}

// ---- refusal records ----

Json refusal_event(std::string_view tool, std::string_view session, const std::optional<Subject>& subject,
                   std::string_view pid_label, std::string_view reason) {
    Json out = Json::object();
    Json pid = nullptr;
    if (pid_label.starts_with("pid ")) {
        std::string_view rest = pid_label.substr(4);
        rest = rest.substr(0, rest.find(' '));
        // "unknown" does not parse and leaves the pid null, as does a number that needs more than
        // 32 bits.
        if (auto n = text::parse_u64(rest); n && *n <= 0xFFFFFFFFull) pid = *n;
    }
    out["pid"] = std::move(pid);
    out["kind"] = "cloud.refused";
    out["tool"] = std::string(tool);
    // A Lead has no session process to name, so its pid label is left out.
    if (!subject) out["by"] = "unknown caller";
    else if (subject->kind == Kind::Lead) out["by"] = "Lead";
    else out["by"] = std::string(label(subject->kind)) + " \u00b7 " + std::string(pid_label);
    out["summary"] = std::string(reason);
    if (subject && !subject->session.empty()) out["key"] = subject->session;
    if (!session.empty()) out["session"] = std::string(session);
    return out;
}

void log_refusal(const Json& record) {
    std::optional<fs::path> folder;
    {
        std::lock_guard lock(g_logbook_mutex);
        // Copied under the lock so that no file is written while it is held.
        folder = g_logbook;
    }
    if (!folder) {
        // `value` throws on anything but an object, hence the test before it.
        const bool hook = record.is_object() && record.value("kind", "") == "hook.refused";
        const std::string line = std::string(hook ? "hook event refused: " : "cloud tool refused: ") +
                                 record.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        std::fputs(line.c_str(), stderr);
        return;
    }
    if (auto appended = logbook::append(*folder, record); !appended) {
        const std::string line = "logbook: " + appended.error().message + "\n";
        std::fputs(line.c_str(), stderr);
    }
}

Refusal refuse(std::string reason, const std::optional<Subject>& subject, std::string pid_label) {
    return Refusal{std::move(reason), std::move(pid_label), subject, false};
}

// ---- tool rights ----

// ---- host proofs ----

// ---- the app's world ----

bool descends_in(Pid pid, Pid root, const fs::path& proc_root) {
    // Starts at the process itself, so a root counts as its own descendant.
    Pid current = pid;
    // The bound ends the walk even if processes change while it runs. It tests the process and up
    // to 63 ancestors.
    for (int i = 0; i < 64; ++i) {
        if (current == root) return true;
        // The parent is the fourth field, after the name in parentheses (which may hold any character).
        FILE* f = std::fopen((proc_root / std::to_string(current) / "stat").c_str(), "re");
        // A process that ended during the walk has no stat file, which counts as not descended.
        if (!f) return false;
        char buf[1024];
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        const std::string_view line(buf, n);
        // Searched from the end because a name may hold ")" itself. For "4100 (a) b) S 812 1" the
        // last one is right before " S", and the rest begins "S 812".
        const auto close = line.rfind(')');
        if (close == std::string_view::npos || close + 4 >= line.size()) return false;
        std::string_view rest = line.substr(close + 2);  // "S ppid ..."
        rest = rest.substr(rest.find(' ') + 1);
        auto ppid = text::parse_u64(rest.substr(0, rest.find(' ')));
        // Parents 0 and 1 end the walk: the top was reached without meeting the root.
        if (!ppid || *ppid < 2 || *ppid == current || *ppid > 0xFFFFFFFFull) return false;
        current = static_cast<Pid>(*ppid);
    }
    return false;
}

AppWorld::AppWorld(std::function<std::optional<Pid>(const std::string&)> local_pid)
    : m_local_pid(std::move(local_pid)) {}

// A driven session's root is its run's supervisor, the process its driver
// started: every process of the run descends from it, an orphaned job too
// (it comes back to the supervisor, a child subreaper), so the descent check
// and `revoke_root` cover the whole run and nothing of another.
std::optional<Pid> AppWorld::local_root(const std::string& session) {
    if (m_local_pid) {
        // The lookup passed to the constructor comes first, then agent-protocol runs, then
        // headless ones. Without that lookup no source is asked and no session has a root.
        if (auto pid = m_local_pid(session)) return pid;
        if (auto pid = acp::child_pid(session)) return pid;
        // A headless Claude Code session (its chat view) runs under no terminal.
        if (!claude_stream::running(session)) return std::nullopt;
        auto conn = claude_stream::conn(session);
        return conn ? (*conn)->pid() : std::nullopt;
    }
    return std::nullopt;
}

bool AppWorld::descends(Pid pid, Pid root) { return descends_in(pid, root); }

std::optional<std::string> AppWorld::master_alias(Pid pid) { return remote::master_alias(pid); }

std::expected<std::pair<Pid, Pid>, std::string> AppWorld::host_check(const std::string& alias,
                                                                     const std::string& session,
                                                                     const std::string& challenge) {
    return remote::check_proof(alias, session, challenge);
}

std::optional<std::string> AppWorld::host_of(const std::string& session) {
    auto run = remote::host_run(session);
    if (!run) return std::nullopt;
    return run->alias;
}

// ---- hook events ----

std::optional<std::string> hook_refusal(std::optional<Pid> pid, const std::string& session, World& world) {
    // A request relayed by a host's channel carries that host's shared connection.
    if (pid) {
        if (auto alias = world.master_alias(*pid)) {
            // A session with no known host compares as an empty optional, never equal to the
            // alias, so it is refused too. An empty return means the event is taken.
            if (world.host_of(session) == alias) return std::nullopt;
            return "This hook event names session " + session + ", which does not run on " + *alias +
                   ", the host it came from.";
        }
    }
    // With no token to bind to, the root is looked up again for each event, so an ended session's
    // events are refused.
    auto root = world.local_root(session);
    if (!root) return "Session " + session + " has no live process on this computer.";
    if (!pid) return std::string("The process that posted this hook event is unknown.");
    if (!world.descends(*pid, *root))
        return "This hook event names session " + session + ", but its process (" + std::to_string(*pid) +
               ") is not that session's.";
    return std::nullopt;
}

Json hook_refusal_event(const std::string& session, std::string_view event, std::optional<Pid> pid,
                        std::string_view reason) {
    Json out = Json::object();
    // `log_refusal` tests for this exact kind to choose its wording on standard error.
    out["kind"] = "hook.refused";
    out["session"] = session;
    out["by"] = pid ? "pid " + std::to_string(*pid) : std::string("pid unknown");
    out["state"] = "refused";
    // An event without a name reads "A hook event was not taken: " and then the reason.
    out["summary"] = (event.empty() ? std::string("A hook event") : std::string(event)) + " was not taken: " +
                     std::string(reason);
    return out;
}

}  // namespace corvex::caller
