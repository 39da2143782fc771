#include "orchestrator/caller.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "acp/session.hpp"
#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "claude/stream.hpp"
#include "logbook/logbook.hpp"
#include "orchestrator/lead.hpp"
#include "orchestrator/tokens.hpp"
#include "remote/host_runs.hpp"
#include "remote/host_sessions.hpp"
#include "remote/master.hpp"

namespace corvex::caller {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::steady_clock::time_point;

struct Entry {
    std::string session;
    Bind bind;
    Kind kind;
};

struct Used {
    std::string holder;
    std::string host;
    TimePoint at;
    bool queen = false;
    bool counted = false;
};

struct Proofs {
    std::deque<std::pair<TimePoint, std::string>> recent;
    std::map<std::string, Used> used;
    std::map<std::string, std::size_t> per_holder;
    std::map<std::string, std::size_t> per_kind;
    std::map<std::string, std::size_t> unproven;
};

struct State {
    Proofs proofs;
    std::map<std::string, Kind> expected;
    // Keyed by the SHA-256 of the token: the table holds nothing a reader could present.
    std::map<std::string, Entry> tokens;
    std::map<std::string, Root> roots;
};

Poisonable<State>& state() {
    // Never destroyed: endpoint threads are detached and may run at exit.
    static auto* s = new Poisonable<State>;
    return *s;
}

std::mutex g_config_mutex;
Clock g_clock;                                   // guarded by g_config_mutex; empty: steady_clock
ProofLimits g_limits;                            // guarded by g_config_mutex
std::optional<fs::path> g_logbook;               // guarded by g_config_mutex

TimePoint now() {
    Clock c;
    {
        std::lock_guard lock(g_config_mutex);
        c = g_clock;
    }
    return c ? c() : std::chrono::steady_clock::now();
}

ProofLimits limits() {
    std::lock_guard lock(g_config_mutex);
    return g_limits;
}

std::string_view kind_word(bool queen) { return queen ? "queen" : "others"; }

void dec(std::map<std::string, std::size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it == counts.end()) return;
    if (it->second <= 1) counts.erase(it);
    else --it->second;
}

void drop_record(Proofs& p, const std::string& digest) {
    auto it = p.used.find(digest);
    if (it == p.used.end()) return;
    const Used u = std::move(it->second);
    p.used.erase(it);
    if (u.counted) {
        dec(p.per_holder, u.holder);
        dec(p.per_kind, std::string(kind_word(u.queen)));
    } else {
        dec(p.unproven, u.host);
    }
}

void remove_tokens_of(State& s, std::string_view session, const std::function<bool(const Entry&)>& which) {
    std::erase_if(s.tokens, [&](const auto& kv) { return kv.second.session == session && which(kv.second); });
}

std::string_view route_word(bool queen_route) { return queen_route ? "queen" : "worker"; }
Kind route_kind(bool queen_route) { return queen_route ? Kind::Queen : Kind::Worker; }

struct Proven {
    Bind bind;
    std::optional<Pid> pid;
    std::string_view source;
};

std::expected<Proven, std::string> prove(const std::string& session, Kind kind, std::string_view proof,
                                         std::string_view body, std::optional<Pid> pid,
                                         const std::optional<std::string>& alias, World& world) {
    if (alias) {
        auto checked = host_prove(*alias, session, kind, false, proof, body,
                                  [&](const std::string& a, const std::string& s, const std::string& c) {
                                      return world.host_check(a, s, c);
                                  });
        if (!checked) return std::unexpected(checked.error());
        return Proven{HostBind{*alias, checked->second}, checked->first, "host"};
    }
    auto root = world.local_root(session);
    if (!root) return std::unexpected("Session " + session + " has no live process on this machine.");
    if (!pid) return std::unexpected(std::string("The process of this connection is unknown."));
    if (!world.descends(*pid, *root))
        return std::unexpected("This connection names session " + session + ", but its process (" +
                               std::to_string(*pid) + ") is not that session's.");
    return Proven{LocalBind{*root}, pid, "socket"};
}

}  // namespace

std::string_view label(Kind kind) {
    switch (kind) {
    case Kind::Queen: return "queen";
    case Kind::Worker: return "worker";
    case Kind::External: return "external";
    case Kind::Lead: return "lead";
    }
    return "external";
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

bool session_ok(std::string_view session) {
    if (session.empty() || session.size() > 64) return false;
    return std::all_of(session.begin(), session.end(), [](char c) {
        return c == '-' || text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

std::string challenge(std::string_view proof, std::string_view body) {
    return sha256_hex(std::string(proof) + sha256_hex(body));
}

// ---- the state ----

void init(const fs::path& data_dir, const fs::path& logbook_dir) {
    {
        std::lock_guard lock(g_config_mutex);
        if (!g_logbook) g_logbook = logbook_dir;
    }
    std::error_code ec;
    fs::remove(data_dir / "cloud-callers.json", ec);
}

std::optional<std::string> expect(std::string_view session, Kind kind) {
    if (!session_ok(session) || (kind != Kind::Queen && kind != Kind::Worker)) return std::string("invalid session id");
    auto held = state().lock();
    if (!held) return std::string("busy");
    State& s = **held;
    auto [it, inserted] = s.expected.try_emplace(std::string(session), kind);
    if (inserted || it->second != kind) {
        it->second = kind;
        remove_tokens_of(s, session, [kind](const Entry& e) { return e.kind != kind; });
    }
    return std::nullopt;
}

std::string issue(const std::string& session, Kind kind, Bind bind) {
    std::string token = fresh_token();
    const std::string key = sha256_hex(token);
    if (auto held = state().lock()) {
        State& s = **held;
        remove_tokens_of(s, session, [](const Entry&) { return true; });
        s.tokens[key] = Entry{session, std::move(bind), kind};
    }
    return token;
}

void revoke(std::string_view session) {
    if (auto held = state().lock()) remove_tokens_of(**held, session, [](const Entry&) { return true; });
}

void revoke_root(std::string_view session, Pid root) {
    if (auto held = state().lock()) {
        remove_tokens_of(**held, session, [root](const Entry& e) {
            const auto* local = std::get_if<LocalBind>(&e.bind);
            return local && local->root == root;
        });
    }
}

void forget(std::string_view session) {
    const TimePoint t = now();
    const auto window = std::chrono::seconds(1800);
    auto held = state().lock();
    if (!held) return;
    State& s = **held;
    s.expected.erase(std::string(session));
    remove_tokens_of(s, session, [](const Entry&) { return true; });
    std::erase_if(s.roots, [&](const auto& kv) { return kv.second.ended && t - *kv.second.ended >= window; });
    if (auto it = s.roots.find(std::string(session)); it != s.roots.end() && !it->second.ended) it->second.ended = t;
}

void session_ended(std::string_view session, bool local, Pid root, bool forget_too) {
    if (local) revoke_root(session, root);
    else revoke(session);
    if (forget_too) forget(session);
}

void record_root(std::string_view session, std::string_view starter) {
    auto held = state().lock();
    if (!held) return;
    auto& roots = (**held).roots;
    if (auto it = roots.find(std::string(session)); it != roots.end()) {
        it->second.ended.reset();
        return;
    }
    std::string root(starter);
    if (auto up = roots.find(root); up != roots.end()) root = up->second.root;
    roots.emplace(std::string(session), Root{std::move(root), std::nullopt});
}

std::optional<std::map<std::string, Root>> roots() {
    auto held = state().lock();
    if (!held) return std::nullopt;
    return (**held).roots;
}

void set_clock(Clock clock) {
    std::lock_guard lock(g_config_mutex);
    g_clock = std::move(clock);
}

void set_proof_limits(ProofLimits l) {
    std::lock_guard lock(g_config_mutex);
    g_limits = l;
}

void reset_for_tests() {
    {
        std::lock_guard lock(g_config_mutex);
        g_clock = {};
        g_limits = {};
        g_logbook.reset();
    }
    auto& p = state();
    p.~Poisonable<State>();
    new (&p) Poisonable<State>;
}

void poison_for_tests() {
    try {
        auto held = state().lock();
        throw 0;
    } catch (int) {
    }
}

// ---- identification ----

Outcome establish(const Knock& knock, std::optional<Pid> pid, World& world) {
    // 1. Process label and channel.
    std::optional<std::string> alias;
    std::string pid_label = "pid unknown";
    if (pid) {
        alias = world.master_alias(*pid);
        pid_label = alias ? "pid unknown (host " + *alias + ")" : "pid " + std::to_string(*pid) + " (socket)";
    }
    const std::optional<Pid> own_pid = alias ? std::nullopt : pid;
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
        if (!session.empty() || !token.empty())
            return refused(
                "A Lead token stands alone: this connection also names a session or carries a session's token.");
        if (lead::check(lead_value)) return Identified{Caller{"", own_pid, "socket", Kind::Lead}, std::nullopt};
        return refused("This connection's Lead token is not the one the person issued, or it was revoked. Only the "
                       "person can issue a new one (Settings \u203a Lead token).");
    }

    auto nameless = [&]() -> Outcome {
        if (!knock.queen_route) return Identified{Caller{"", own_pid, "socket", Kind::External}, std::nullopt};
        return refused("This connection names no session: the app did not start it as a Derar conversation.");
    };

    // 4. Initialize.
    if (knock.initialize) {
        if (session.empty()) return nameless();
        if (!session_ok(session)) return refused("This connection names no valid session.");
        std::optional<Kind> expected;
        if (auto held = state().lock()) {
            auto it = (**held).expected.find(session);
            if (it != (**held).expected.end()) expected = it->second;
        }
        if (!expected) return refused("Session " + session + " is not one this app equipped with the cloud's tools.");
        if (*expected != route)
            return refused("Session " + session + " is a " + std::string(label(*expected)) + " of this app, not a " +
                           std::string(route_word(knock.queen_route)) + ".");
        auto proven = prove(session, *expected, knock.proof, knock.body, own_pid, alias, world);
        if (!proven) return refused(std::move(proven.error()));
        std::string issued = issue(session, *expected, proven->bind);
        return Identified{Caller{session, proven->pid, proven->source, *expected}, std::move(issued)};
    }

    // 5. Requests with a token.
    if (!token.empty()) {
        std::optional<Entry> entry;
        if (auto held = state().lock()) {
            auto it = (**held).tokens.find(sha256_hex(token));
            if (it != (**held).tokens.end()) entry = it->second;
        }
        if (!entry)
            return refused("This connection's token is not one the app gave out, or its session has ended. Start the "
                           "connection again.",
                           std::nullopt, true);
        if (!session.empty() && session != entry->session)
            return refused("This connection names session " + session + " but belongs to session " + entry->session +
                           ".");
        const Subject subject{entry->session, entry->kind};
        if (entry->kind != route) return refused("This connection's token is for another endpoint.", subject);
        if (!knock.calls_tool) return Identified{Caller{entry->session, std::nullopt, "socket", entry->kind}, std::nullopt};
        if (const auto* local = std::get_if<LocalBind>(&entry->bind)) {
            if (alias) return refused("This token belongs to a session on this machine, not to one on a host.", subject);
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
        if (auto n = text::parse_u64(rest); n && *n <= 0xFFFFFFFFull) pid = *n;
    }
    out["pid"] = std::move(pid);
    out["kind"] = "cloud.refused";
    out["tool"] = std::string(tool);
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
        std::lock_guard lock(g_config_mutex);
        folder = g_logbook;
    }
    if (!folder) {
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

namespace {
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view tool) {
    return std::find(names.begin(), names.end(), tool) != names.end();
}
}  // namespace

std::optional<std::string> authorize(Kind kind, std::string_view tool) {
    if (kind == Kind::Queen) return std::nullopt;
    if (among(kReadOnlyTools, tool)) return std::nullopt;
    if (kind == Kind::Worker && among(kWorkerExtras, tool)) return std::nullopt;
    if (kind == Kind::Lead) {
        if (among(kLeadExtras, tool)) return std::nullopt;
        return std::string(tool) +
               " is not open to the Lead: the Lead token covers messages, reminders, notifications and starting "
               "sessions, never what the person decides in the app (" +
               std::string(kPersonAreas) + "). This call was refused and logged.";
    }
    if (among(kOrchestratorTools, tool))
        return std::string(tool) +
               " is a Derar tool: only a Derar conversation of this app may call it. This call was refused and "
               "logged. Ask the Derar on the agent bus (ctx_agent post to_agent \"queen\").";
    return std::string(tool) + " is not open to this caller. This call was refused and logged.";
}

// ---- host proofs ----

std::expected<std::pair<Pid, Pid>, std::string> host_prove(const std::string& alias, const std::string& session,
                                                           Kind kind, bool counted, std::string_view proof,
                                                           std::string_view body, const HostCheck& host_check) {
    const std::string_view p = text::trim_ascii(proof);
    const bool hex64 = p.size() == 64 && std::all_of(p.begin(), p.end(), [](char c) {
                           return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                       });
    if (!hex64) return std::unexpected(std::string("This call from a host carries no proof of its process."));
    const std::string digest = sha256_hex(p);
    const bool queen = kind == Kind::Queen;
    const std::string word(kind_word(queen));

    std::string holder = session;
    if (!queen) {
        if (auto held = state().lock()) {
            auto it = (**held).roots.find(session);
            if (it != (**held).roots.end()) holder = it->second.root;
        }
    }
    const ProofLimits lim = limits();
    const TimePoint t = now();
    {
        auto held = state().lock();
        if (!held) return std::unexpected(std::string("The app's caller state is unavailable."));
        Proofs& s = (**held).proofs;
        while (!s.recent.empty() && t - s.recent.front().first >= lim.window) {
            auto [at, old] = std::move(s.recent.front());
            s.recent.pop_front();
            if (auto it = s.used.find(old); it != s.used.end() && it->second.at == at) drop_record(s, old);
        }
        if (s.used.contains(digest)) return std::unexpected(std::string("This call's proof was used already."));
        const std::string per_holder = std::to_string(lim.per_holder);
        auto count = [](const std::map<std::string, std::size_t>& m, const std::string& key) -> std::size_t {
            auto it = m.find(key);
            return it == m.end() ? 0 : it->second;
        };
        if (count(s.per_holder, holder) >= lim.per_holder) {
            if (holder == session)
                return std::unexpected("Session " + session + " made more than " + per_holder +
                                       " host calls in the last 30 minutes; its calls are refused until older ones "
                                       "expire.");
            return std::unexpected("Session " + session + " and the worker that started it (" + holder +
                                   ") made more than " + per_holder +
                                   " host calls in the last 30 minutes; its calls are refused until older ones "
                                   "expire.");
        }
        const std::size_t kind_limit = queen ? lim.queen : lim.others;
        if (count(s.per_kind, word) >= kind_limit) {
            std::map<std::string, std::size_t> counts;
            for (const auto& [d, u] : s.used)
                if (u.queen == queen && u.counted) ++counts[u.holder];
            std::string biggest = "nobody";
            std::size_t most = 0;
            for (const auto& [h, n] : counts)  // byte order: the first of equal counts wins
                if (n > most) most = n, biggest = h;
            return std::unexpected("The app's store of host proofs is full; this call of session " + session +
                                   " is refused. The biggest holder is session " + biggest + ".");
        }
        if (counted) {
            ++s.per_kind[word];
            ++s.per_holder[holder];
        } else {
            if (count(s.unproven, alias) >= lim.per_host)
                return std::unexpected(std::to_string(lim.per_host) + " unproven calls from host " + alias +
                                       " are in their check already; this initialize naming session " + session +
                                       " is refused.");
            ++s.unproven[alias];
        }
        s.used[digest] = Used{holder, alias, t, queen, counted};
        s.recent.emplace_back(t, digest);
    }

    auto checked = host_check(alias, session, challenge(p, body));

    if (auto held = state().lock()) {
        Proofs& s = (**held).proofs;
        if (!checked) {
            for (auto it = s.recent.rbegin(); it != s.recent.rend(); ++it) {
                if (it->second == digest && it->first == t) {
                    s.recent.erase(std::next(it).base());
                    break;
                }
            }
            drop_record(s, digest);
        } else if (auto it = s.used.find(digest); it != s.used.end() && !it->second.counted) {
            it->second.counted = true;
            ++s.per_holder[it->second.holder];
            ++s.per_kind[word];
            dec(s.unproven, alias);
        }
    }
    return checked;
}

// ---- the app's world ----

bool descends_in(Pid pid, Pid root, const fs::path& proc_root) {
    Pid current = pid;
    for (int i = 0; i < 64; ++i) {
        if (current == root) return true;
        // The parent is the fourth field, after the name in parentheses (which may hold any character).
        FILE* f = std::fopen((proc_root / std::to_string(current) / "stat").c_str(), "re");
        if (!f) return false;
        char buf[1024];
        const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
        std::fclose(f);
        const std::string_view line(buf, n);
        const auto close = line.rfind(')');
        if (close == std::string_view::npos || close + 4 >= line.size()) return false;
        std::string_view rest = line.substr(close + 2);  // "S ppid ..."
        rest = rest.substr(rest.find(' ') + 1);
        auto ppid = text::parse_u64(rest.substr(0, rest.find(' ')));
        if (!ppid || *ppid < 2 || *ppid == current || *ppid > 0xFFFFFFFFull) return false;
        current = static_cast<Pid>(*ppid);
    }
    return false;
}

AppWorld::AppWorld(std::function<std::optional<Pid>(const std::string&)> local_pid)
    : m_local_pid(std::move(local_pid)) {}

std::optional<Pid> AppWorld::local_root(const std::string& session) {
    if (m_local_pid) {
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
            if (world.host_of(session) == alias) return std::nullopt;
            return "This hook event names session " + session + ", which does not run on " + *alias +
                   ", the host it came from.";
        }
    }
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
    out["kind"] = "hook.refused";
    out["session"] = session;
    out["by"] = pid ? "pid " + std::to_string(*pid) : std::string("pid unknown");
    out["state"] = "refused";
    out["summary"] = (event.empty() ? std::string("A hook event") : std::string(event)) + " was not taken: " +
                     std::string(reason);
    return out;
}

}  // namespace corvex::caller
