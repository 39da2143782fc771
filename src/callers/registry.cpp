/*
 * Holds one process-wide table of who may call the app's MCP endpoint, and answers from it. expect
 * records a session's kind, issue ties a new token to a session, holder_of leads a presented token
 * back to it, and the ending calls take entries away. host_prove works in two locked steps around
 * an unlocked host check: it first reserves a place for the proof, then settles or drops it. The
 * clock and limits have their own mutex and are copied out before the state lock is taken. A
 * damaged state makes lookups give none, while changes are skipped or refused.
 */
#include "callers/registry.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "callers/tokens.hpp"

namespace corvex::caller {
namespace {

namespace fs = std::filesystem;
using TimePoint = std::chrono::steady_clock::time_point;

// What one token stands for. The map's key says nothing of the session, so removal by session goes
// through this member.
struct Entry {
    std::string session;
    Bind bind;
    Kind kind;
};

// One proof in the store. `counted` tells which totals include it: per_holder and per_kind when
// true, unproven under `host` when false. `queen` picks the per_kind total.
struct Used {
    std::string holder;
    std::string host;
    TimePoint at;
    bool queen = false;
    bool counted = false;
};

// `recent` keeps the proofs in the order they were recorded and drives expiry; `used` finds them
// by digest. The three count maps are running totals over `used`, so a record must leave through
// drop_record or the totals drift.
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
    // Keyed by session id. An ended entry stays for a time, so that late calls are still charged
    // to the same root.
    std::map<std::string, Root> roots;
};

// lock() gives nothing once a holder has left by an exception, so its result is tested before use.
Poisonable<State>& state() {
    // Never destroyed: endpoint threads are detached and may run at exit.
    static auto* s = new Poisonable<State>;
    return *s;
}

std::mutex g_config_mutex;
Clock g_clock;                                   // guarded by g_config_mutex; empty: steady_clock
ProofLimits g_limits;                            // guarded by g_config_mutex

// The clock is copied and then called with the mutex released, so a clock that calls back into
// this code cannot deadlock on it.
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

// The two keys of per_kind: Worker, External and Lead share "others".
std::string_view kind_word(bool queen) { return queen ? "queen" : "others"; }

// The last count erases its key, so the maps don't fill up with idle sessions and hosts. A missing
// key is left alone, which keeps the unsigned count from wrapping below zero.
void dec(std::map<std::string, std::size_t>& counts, const std::string& key) {
    auto it = counts.find(key);
    if (it == counts.end()) return;
    if (it->second <= 1) counts.erase(it);
    else --it->second;
}

void drop_record(Proofs& p, const std::string& digest) {
    auto it = p.used.find(digest);
    if (it == p.used.end()) return;
    // Moved out before the erase, because the fields decide which totals go down.
    const Used u = std::move(it->second);
    p.used.erase(it);
    if (u.counted) {
        dec(p.per_holder, u.holder);
        dec(p.per_kind, std::string(kind_word(u.queen)));
    } else {
        dec(p.unproven, u.host);
    }
}

// The caller must hold the state lock. The whole table is walked, as it is keyed by digest and not
// by session.
void remove_tokens_of(State& s, std::string_view session, const std::function<bool(const Entry&)>& which) {
    std::erase_if(s.tokens, [&](const auto& kv) { return kv.second.session == session && which(kv.second); });
}

}  // namespace

std::string_view label(Kind kind) {
    switch (kind) {
    case Kind::Queen: return "queen";
    case Kind::Worker: return "worker";
    case Kind::External: return "external";
    case Kind::Lead: return "lead";
    }
    // Reached only by a value outside the enum.
    return "external";
}

// Checks length and alphabet, not the layout of a UUID: "abc-123" passes, while "worker-1" fails
// on its first letter.
bool session_ok(std::string_view session) {
    if (session.empty() || session.size() > 64) return false;
    return std::all_of(session.begin(), session.end(), [](char c) {
        return c == '-' || text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The body is hashed first, so the joined text ends in exactly 64 digits and the border between
// proof and body stays fixed for a body of any length.
std::string challenge(std::string_view proof, std::string_view body) {
    return sha256_hex(std::string(proof) + sha256_hex(body));
}

// ---- the state ----

std::optional<std::string> expect(std::string_view session, Kind kind) {
    // External and Lead are turned down here as well, with the same text as a malformed id.
    if (!session_ok(session) || (kind != Kind::Queen && kind != Kind::Worker)) return std::string("invalid session id");
    auto held = state().lock();
    if (!held) return std::string("busy");
    State& s = **held;
    // try_emplace leaves an existing entry as it is. Expecting the same kind again therefore keeps
    // the session's tokens, while a change from Queen to Worker drops the Queen token it held.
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
        // Older tokens go under the same lock that adds the new one, so a session has one token at
        // a time, whatever its kind or bind was before.
        remove_tokens_of(s, session, [](const Entry&) { return true; });
        s.tokens[key] = Entry{session, std::move(bind), kind};
    }
    return token;
}

void revoke(std::string_view session) {
    if (auto held = state().lock()) remove_tokens_of(**held, session, [](const Entry&) { return true; });
}

// Takes only local tokens bound to this process. If the session was started again and holds a
// token for a newer process, the late end of the old one leaves it alone; host tokens stay too.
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
    // Equal to the default proof window, so with default limits the proofs recorded before a
    // session ended are due to expire by the time its chain may go.
    const auto window = std::chrono::seconds(1800);
    auto held = state().lock();
    if (!held) return;
    State& s = **held;
    s.expected.erase(std::string(session));
    remove_tokens_of(s, session, [](const Entry&) { return true; });
    // Ended chains are pruned only here: one that ended at 10:00 goes with the first forget at
    // 10:30 or later.
    std::erase_if(s.roots, [&](const auto& kv) { return kv.second.ended && t - *kv.second.ended >= window; });
    // Marked rather than erased. An end time already set is kept, so forgetting twice does not
    // lengthen the stay.
    if (auto it = s.roots.find(std::string(session)); it != s.roots.end() && !it->second.ended) it->second.ended = t;
}

// For a local session only the tokens of the ended process go; otherwise `root` is not used and
// the session loses all its tokens. The calls lock one after the other, so another thread may act
// between them.
void session_ended(std::string_view session, bool local, Pid root, bool forget_too) {
    if (local) revoke_root(session, root);
    else revoke(session);
    if (forget_too) forget(session);
}

void record_root(std::string_view session, std::string_view starter) {
    auto held = state().lock();
    if (!held) return;
    auto& roots = (**held).roots;
    // A session that comes back keeps its first root, even when another starter is named.
    if (auto it = roots.find(std::string(session)); it != roots.end()) {
        it->second.ended.reset();
        return;
    }
    std::string root(starter);
    // Stored roots are already tops, so one lookup is enough. If A started B, B's entry says A;
    // when B starts C, C gets A as well, not B.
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

void reset_registry_for_tests() {
    {
        std::lock_guard lock(g_config_mutex);
        g_clock = {};
        g_limits = {};
    }
    auto& p = state();
    // Rebuilt in place, since state() hands out this one address for good; this also clears
    // damage. No other thread may be using the state meanwhile.
    p.~Poisonable<State>();
    new (&p) Poisonable<State>;
}

void poison_for_tests() {
    try {
        auto held = state().lock();
        // Leaving the scope by an exception with the lock held is what damages the state.
        throw 0;
    } catch (int) {
    }
}

std::optional<Kind> expected_kind(std::string_view session) {
    auto held = state().lock();
    if (!held) return std::nullopt;
    auto it = (**held).expected.find(std::string(session));
    if (it == (**held).expected.end()) return std::nullopt;
    return it->second;
}

// The result is a copy, usable after the lock is released; a token revoked a moment later does not
// change it.
std::optional<Holder> holder_of(std::string_view token) {
    auto held = state().lock();
    if (!held) return std::nullopt;
    auto it = (**held).tokens.find(sha256_hex(token));
    if (it == (**held).tokens.end()) return std::nullopt;
    return Holder{it->second.session, it->second.bind, it->second.kind};
}

// ---- tool rights ----

namespace {
template <std::size_t N>
bool among(const std::array<std::string_view, N>& names, std::string_view tool) {
    return std::find(names.begin(), names.end(), tool) != names.end();
}
}  // namespace

// A Queen passes before a list is read, even for an unknown tool name. For the others the extras
// must be tried before kOrchestratorTools: cloud_start_session is in both, and a Worker or Lead
// may call it.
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
    // This list only picks the wording. A tool that is in none of the lists is refused just the
    // same below.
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
    // The digest and the challenge are both made from the trimmed text, so the same proof with
    // blanks around it still meets the duplicate check.
    const std::string_view p = text::trim_ascii(proof);
    const bool hex64 = p.size() == 64 && std::all_of(p.begin(), p.end(), [](char c) {
                           return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
                       });
    if (!hex64) return std::unexpected(std::string("This call from a host carries no proof of its process."));
    const std::string digest = sha256_hex(p);
    const bool queen = kind == Kind::Queen;
    const std::string word(kind_word(queen));

    // A worker's calls are charged to the top of its chain, so starting more sessions brings no
    // new allowance: if A started B and C, all three share A's 4096. A Queen, or a session with no
    // chain entry, is charged itself.
    std::string holder = session;
    if (!queen) {
        if (auto held = state().lock()) {
            auto it = (**held).roots.find(session);
            if (it != (**held).roots.end()) holder = it->second.root;
        }
    }
    const ProofLimits lim = limits();
    // One reading serves expiry and the record, and later helps to find this very entry again in
    // `recent`.
    const TimePoint t = now();
    {
        auto held = state().lock();
        if (!held) return std::unexpected(std::string("The app's caller state is unavailable."));
        Proofs& s = (**held).proofs;
        // The oldest proofs are in front, so the loop stops at the first one still inside the
        // window. With the default 30 minutes, a proof of 10:00:00 goes at 10:30:00 exactly.
        while (!s.recent.empty() && t - s.recent.front().first >= lim.window) {
            auto [at, old] = std::move(s.recent.front());
            s.recent.pop_front();
            // The time is compared as well as the digest, so a queue entry cannot take away a
            // later record of the same proof.
            if (auto it = s.used.find(old); it != s.used.end() && it->second.at == at) drop_record(s, old);
        }
        // Holds while the first use is still in its check, too. A failed check takes the record
        // out, after which the same proof may be sent again.
        if (s.used.contains(digest)) return std::unexpected(std::string("This call's proof was used already."));
        const std::string per_holder = std::to_string(lim.per_holder);
        auto count = [](const std::map<std::string, std::size_t>& m, const std::string& key) -> std::size_t {
            auto it = m.find(key);
            return it == m.end() ? 0 : it->second;
        };
        // Tested for uncounted calls as well, though they are not in this total yet. With a limit
        // of 4096, a call that finds 4095 counted passes and one that finds 4096 is refused.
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
            // Worked out for the refusal text only: per_holder does not tell the kinds apart, so
            // the holders are counted again from the records.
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
        // The place is taken before the host is asked, so that parallel calls already see it. A
        // counted call goes into the holder's and kind's totals at once; an uncounted one waits
        // under its host's alias until the host confirms it.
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

    // Asked without the state lock, so a slow host does not hold up other callers. The record may
    // expire meanwhile, which is why it is looked up again below.
    auto checked = host_check(alias, session, challenge(p, body));

    if (auto held = state().lock()) {
        Proofs& s = (**held).proofs;
        if (!checked) {
            for (auto it = s.recent.rbegin(); it != s.recent.rend(); ++it) {
                if (it->second == digest && it->first == t) {
                    // A reverse iterator's base lies one past its element: for the element at
                    // index 2, it.base() is index 3 and std::next(it).base() is index 2. The erase
                    // invalidates the iterators, so the loop must end here.
                    s.recent.erase(std::next(it).base());
                    break;
                }
            }
            drop_record(s, digest);
        } else if (auto it = s.used.find(digest); it != s.used.end() && !it->second.counted) {
            // A confirmed proof moves between totals: with 3 unproven and 10 for the holder, 2 and
            // 11 remain. If it expired during the check there is nothing to move, as drop_record
            // has lowered `unproven` already.
            it->second.counted = true;
            ++s.per_holder[it->second.holder];
            ++s.per_kind[word];
            dec(s.unproven, alias);
        }
    }
    return checked;
}

}  // namespace corvex::caller
