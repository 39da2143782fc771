/*
 * Keeps a table of Orchestrator registrations to make or remove, keyed by session id and place,
 * and works it off on one detached background thread. The event functions change the table and
 * call `wake`; `loop` then sends what is due and sleeps until the next due time. Requests go out
 * with the table unlocked, to this computer's service or over a host link, and `judge` decides
 * from the returned list whether they took effect. A generation number per entry lets a newer wish
 * override an outcome still under way. Failures and recoveries go through `notify` to stderr, the
 * window and the session's terminal.
 */
#include "queen_reg/queen_reg.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "command/call.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_writes.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"

namespace corvex::queen_reg {
using namespace std::chrono_literals;

namespace {

// Shown as the reason when a start is refused for its id; such a start never enters the table, so
// it is not retried.
constexpr std::string_view kBadId = "the session id is not one Corvex takes";
constexpr std::string_view kKind = "queens.list";

}  // namespace

// The word used in the "queen-registration" event's JSON, so a change here changes what the front
// end receives. The switch has no default, which lets a compiler warn when a state is added; the
// return after it covers a value outside the enumerators.
std::string_view name_of(State s) {
    switch (s) {
    case State::Pending: return "pending";
    case State::Registered: return "registered";
    case State::Unsupported: return "unsupported";
    case State::Failed: return "failed";
    case State::Removing: return "removing";
    }
    return "pending";
}

// The capitalized form, used in the stderr line.
std::string_view label_of(State s) {
    switch (s) {
    case State::Pending: return "Pending";
    case State::Registered: return "Registered";
    case State::Unsupported: return "Unsupported";
    case State::Failed: return "Failed";
    case State::Removing: return "Removing";
    }
    return "Pending";
}

// Absent values are written as null instead of being left out, so a reader finds the same five
// keys in each notice.
Json to_json(const Notice& n) {
    Json j = Json::object();
    j["session_id"] = n.session_id;
    j["host"] = n.host ? Json(*n.host) : Json(nullptr);
    j["state"] = name_of(n.state);
    j["why"] = n.why ? Json(*n.why) : Json(nullptr);
    j["retry_s"] = n.retry_s ? Json(*n.retry_s) : Json(nullptr);
    return j;
}

// Back-off after a failed send, where `n` counts the failures before it: 5, 10, 20, 40, then 60 s.
// Capping the shift at 4 gives 5 << 4 = 80, which the outer limit cuts to 60, and keeps a large
// `n` from shifting past the width of the type.
std::chrono::seconds delay(std::uint32_t n) {
    const std::uint32_t shift = std::min<std::uint32_t>(n, 4);
    return std::chrono::seconds(std::min<std::uint64_t>(5ull << shift, 60));
}

// Takes 8 to 128 ASCII letters, digits and "-.:_": "abcd-123" passes, "abc-123" is one character
// short. The ranges are spelled out so that the answer does not depend on the C locale.
bool session_id_ok(std::string_view id) {
    if (id.size() < 8 || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
               c == ':' || c == '_';
    });
}

// `run_due` calls both callbacks with m_mutex released and on its own caller's thread, so a slow
// send does not block the functions that change the table.
Registry::Registry(Send send, Notify notify, std::function<Clock::time_point()> clock)
    : m_send(std::move(send)), m_notify(std::move(notify)), m_clock(std::move(clock)) {}

// Turns an entry into a removal due at once, with its tries counted from zero. The new generation
// makes `run_due` discard the outcome of a send already under way for the old wish. The caller
// holds m_mutex.
void Registry::to_removal(Entry& e, Clock::time_point now) {
    e.state = State::Removing;
    e.why.reset();
    e.due = now;
    e.generation = next_generation();
    e.attempts = 0;
}

// Wishes a registration at `inst`, replacing whatever the entry there held, a pending removal
// included. Nothing is sent here; the caller has to wake the thread.
void Registry::started(const std::string& id, const Instance& inst, const std::string& name) {
    const auto now = m_clock();
    std::lock_guard lock(m_mutex);
    // An Orchestrator that moved leaves its old place.
    for (auto& [key, e] : m_entries) {
        // Entries already being removed are left alone: turning them again would reset their tries
        // and back-off.
        if (key.first == id && key.second != inst && e.state != State::Removing) to_removal(e, now);
    }
    auto it = m_entries.find({id, inst});
    // Carried over into the new entry, so that a success after an announced failure is still
    // announced when the session was started again in between.
    const bool noticed = it != m_entries.end() && it->second.noticed;
    m_entries[{id, inst}] = Entry{.name = name, .why = std::nullopt, .due = now, .generation = next_generation(),
                                  .attempts = 0, .noticed = noticed, .state = State::Pending};
}

// Turns every entry of the session into a removal, at whatever place, not just at `inst`. Answers
// whether there was one, so with `inst` given the answer is true even for an unknown session.
bool Registry::ended(const std::string& id, const std::optional<Instance>& inst) {
    const auto now = m_clock();
    std::lock_guard lock(m_mutex);
    // A removal is sent even for a registration this process never made
    // (one from before a restart).
    if (inst && !m_entries.contains({id, *inst})) {
        // Generation 0 is a placeholder: the loop below finds this entry too and gives it a real
        // one through `to_removal`.
        m_entries[{id, *inst}] = Entry{.name = {}, .why = std::nullopt, .due = now, .generation = 0, .attempts = 0,
                                       .noticed = false, .state = State::Removing};
    }
    bool matched = false;
    for (auto& [key, e] : m_entries) {
        if (key.first != id) continue;
        to_removal(e, now);
        matched = true;
    }
    return matched;
}

// Sends the session's registrations again, confirmed ones included. `noticed` is kept so that a
// recovery is still told; the state going back to Pending means that even the same failure as
// before is announced anew.
void Registry::reconnected(const std::string& id) {
    const auto now = m_clock();
    std::lock_guard lock(m_mutex);
    for (auto& [key, e] : m_entries) {
        // A removal keeps its own schedule and its count of tries.
        if (key.first != id || e.state == State::Removing) continue;
        e.state = State::Pending;
        e.attempts = 0;
        e.due = now;
        e.generation = next_generation();
    }
}

// Registered entries wait for nothing, so they are skipped; none is answered when the table is
// empty or everything in it is registered. The time may already be past.
std::optional<Clock::time_point> Registry::next_due() const {
    std::lock_guard lock(m_mutex);
    std::optional<Clock::time_point> best;
    for (const auto& [key, e] : m_entries) {
        if (e.state == State::Registered) continue;
        if (!best || e.due < *best) best = e.due;
    }
    return best;
}

std::map<std::pair<std::string, Instance>, Entry> Registry::entries() const {
    std::lock_guard lock(m_mutex);
    return m_entries;
}

// Sends each entry due at `now`, one after the other, and records the outcome. It works from
// copies in three steps: collect under the lock, send without it, then lock again and apply the
// outcome if the entry is still the same wish.
void Registry::run_due(Clock::time_point now) {
    std::vector<std::pair<std::pair<std::string, Instance>, Entry>> due;
    {
        std::lock_guard lock(m_mutex);
        for (const auto& [key, e] : m_entries)
            if (e.state != State::Registered && e.due <= now) due.emplace_back(key, e);
    }
    for (const auto& [key, copy] : due) {
        const bool removing = copy.state == State::Removing;
        const Sent sent = m_send(key.second, !removing, key.first, copy.name);
        // Read after the send, so the next wait counts from the answer and a slow request does not
        // use up its own back-off.
        const auto at = m_clock();
        std::optional<Notice> notice;
        {
            std::lock_guard lock(m_mutex);
            auto it = m_entries.find(key);
            // A newer wish (start, end, reconnection) overrides this outcome.
            if (it == m_entries.end() || it->second.generation != copy.generation) continue;
            Entry& e = it->second;
            const std::uint32_t n = e.attempts;
            const auto wait = delay(n);
            // Built from the key in `due`, which is a copy, so it stays valid after the map entry
            // is erased.
            const auto make = [&](State s, std::optional<std::string> why, std::optional<std::uint64_t> retry) {
                return Notice{key.first, key.second.alias, s, std::move(why), retry};
            };
            bool erase = false;
            if (!removing) {
                switch (sent.kind) {
                case Sent::Kind::Confirmed:
                    // A registration that succeeds at the first try is silent; success is told
                    // only to a user who was told of a failure before.
                    if (e.noticed) notice = make(State::Registered, std::nullopt, std::nullopt);
                    e.state = State::Registered;
                    e.why.reset();
                    e.attempts = 0;
                    e.noticed = false;
                    break;
                case Sent::Kind::Unsupported:
                    // Told once per reason: a retry with the same answer stays quiet, while a
                    // changed reason is announced.
                    if (!(e.state == State::Unsupported && e.why == sent.why)) {
                        notice = make(State::Unsupported, sent.why, std::nullopt);
                    }
                    e.state = State::Unsupported;
                    e.why = sent.why;
                    e.due = at + kUnsupportedRetry;
                    e.noticed = true;
                    break;
                case Sent::Kind::Failed:
                    // The same reason is not repeated although the wait grows: failing twice alike
                    // gives one notice, saying 5 s, and the second wait of 10 s passes silently.
                    if (!(e.state == State::Failed && e.why == sent.why)) {
                        notice = make(State::Failed, sent.why, static_cast<std::uint64_t>(wait.count()));
                    }
                    e.state = State::Failed;
                    e.why = sent.why;
                    if (e.attempts < UINT32_MAX) ++e.attempts;
                    e.due = at + wait;
                    e.noticed = true;
                    break;
                }
            } else if (sent.kind != Sent::Kind::Failed) {
                // Unsupported ends a removal just as a confirmation does: a place that does not
                // offer registration gets no further tries.
                erase = true;
            } else if (n + 1 < kRemovalTries) {
                // `to_removal` cleared the reason, so the first failed removal is announced; later
                // ones are when their reason differs.
                if (e.why != sent.why) notice = make(State::Removing, sent.why, static_cast<std::uint64_t>(wait.count()));
                ++e.attempts;
                e.due = at + wait;
                e.why = sent.why;
            } else {
                // Reached when this failure is number kRemovalTries since the removal was wished.
                // It is announced even if the reason is unchanged, and without a retry time,
                // because the entry is dropped.
                notice = make(State::Removing, fmt::format("{}; given up after {} tries", sent.why, kRemovalTries),
                              std::nullopt);
                erase = true;
            }
            if (erase || e.attempts == UINT32_MAX) m_entries.erase(it);
        }
        // Called after the lock is released, since `notify` writes to stderr and calls into the
        // host.
        if (notice) m_notify(*notice);
    }
}

// Reads the outcome from the list in the reply, not from the status alone. With status 200 and
// {"kind": "queens.list", "queens": []}, a removal is confirmed and an add has failed, because the
// session is not in the list.
Sent judge(bool add, const std::string& id, std::int64_t status, std::string_view body) {
    const std::string unlisted =
        add ? fmt::format("Corvex on the host did not list the session (HTTP {})", status)
            : fmt::format("Corvex on the host did not confirm the removal (HTTP {})", status);
    auto doc = parse_json(body);
    if (!doc) return Sent::failed(unlisted);
    // Looked at before the status, so that a refusal shows its own code and message instead of the
    // general sentence with the HTTP number.
    if (auto refusal = cloud::local_error(*doc)) return Sent::failed(refusal->code + ": " + refusal->message);
    if (!doc->is_object() || status < 200 || status > 299) return Sent::failed(unlisted);
    auto kind = doc->find("kind");
    auto queens = doc->find("queens");
    if (kind == doc->end() || *kind != "queens.list" || queens == doc->end() || !queens->is_array()) {
        return Sent::failed(unlisted);
    }
    // Entries that are not objects or have no string "session_id" are passed over; they do not
    // spoil the rest of the list.
    const bool listed = std::any_of(queens->begin(), queens->end(), [&](const Json& q) {
        auto sid = q.is_object() ? q.find("session_id") : q.end();
        return q.is_object() && sid != q.end() && sid->is_string() && sid->get_ref<const std::string&>() == id;
    });
    return listed == add ? Sent::confirmed() : Sent::failed(unlisted);
}

namespace {

// Keeps text that came from elsewhere from steering the terminal it is printed in. Without its ESC
// byte, "\x1b[31mno" becomes the plain text "[31mno". Other bytes, including the rest of UTF-8,
// pass unchanged.
std::string without_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f) continue;
        // C1 controls (U+0080 to U+009F) are "\xc2\x80" to "\xc2\x9f" in UTF-8.
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            ++i;
            continue;
        }
        out.push_back(static_cast<char>(c));
    }
    return out;
}

}  // namespace

std::string terminal_line(const Notice& n) {
    const std::string place = n.host ? *n.host : "this computer";
    const std::string reason = n.why ? without_controls(*n.why) : "no reason given";
    std::string line;
    switch (n.state) {
    case State::Registered: line = "Registered as Orchestrator with Corvex on " + place + "."; break;
    case State::Unsupported:
        line = "Not registered as Orchestrator on " + place + ": " + reason +
               ". Bus posts as the Orchestrator are marked unverified there until Corvex is updated.";
        break;
    case State::Failed:
    case State::Removing:
        line = (n.state == State::Failed ? "Not registered as Orchestrator with Corvex on "
                                         : "Could not remove the Orchestrator registration on ") +
               place + ": " + reason + ".";
        // None for a removal that was given up or a start that was refused, so no further try is
        // promised.
        if (n.retry_s) line += fmt::format(" Trying again in {} s.", *n.retry_s);
        break;
    case State::Pending: line = "Registration with Corvex on " + place + " is pending."; break;
    }
    // The line breaks set the notice apart from whatever the program has on its current line. It
    // is printed dim, and the reset at the end keeps that from spreading to later output.
    return "\r\n\x1b[2m[Corvex] " + line + "\x1b[0m\r\n";
}

std::string stderr_line(const Notice& n) {
    return fmt::format("queen registration {} at {}: {} {}\n", n.session_id, n.host.value_or("local"),
                       label_of(n.state), n.why.value_or(""));
}

// Makes one request and waits for its answer; repeating it is `run_due`'s work. An empty alias
// means this computer, anything else goes through the host link.
Sent send(const Instance& inst, bool add, const std::string& id, const std::string& name) {
    if (!inst.alias) {
        const Json body = add ? Json{{"session_id", id}, {"name", name}} : Json{{"session_id", id}};
        const instance::Posted posted =
            instance::post_path(kKind, add ? "/v1/local/queens" : "/v1/local/queens/remove", body);
        if (std::holds_alternative<instance::Posted::NotOffered>(posted.outcome)) {
            return Sent::unsupported(
                "this computer's Corvex does not offer Orchestrator registration (its service is not running, or "
                "it is older than 3.12.3)");
        }
        if (const auto* u = std::get_if<instance::Posted::Unconfirmed>(&posted.outcome)) {
            return Sent::failed("not confirmed (" + u->sentence + ")");
        }
        // `std::get` throws for any other outcome, so it relies on the two returns above; a
        // further alternative would need its own branch before it.
        const auto& reply = std::get<instance::Posted::Answered>(posted.outcome).reply;
        // Only the reply's `ok` is used here, so it is mapped to a status inside or outside the
        // 2xx range that `judge` checks.
        return judge(add, id, reply.ok ? 200 : 400, reply.body);
    }
    auto at = hostfs::At::of(inst.alias);
    if (!at) return Sent::failed(at.error().message);
    auto answer = at->queens(add, id, name);
    if (!answer) return Sent::failed(answer.error().message);
    // A string under "absent" is the host's reason why registration is not offered there. It gives
    // Unsupported, which waits kUnsupportedRetry instead of the growing back-off.
    if (auto absent = answer->head.find("absent"); absent != answer->head.end() && absent->is_string()) {
        return Sent::unsupported(absent->get<std::string>());
    }
    // Stays 0 when the head has no usable status, which `judge` treats as a failure because it is
    // not in 200 to 299.
    std::int64_t status = 0;
    if (auto s = answer->head.find("status"); s != answer->head.end() && s->is_number_integer() && s->get<std::int64_t>() >= 0) {
        status = s->get<std::int64_t>();
    }
    return judge(add, id, status, answer->body);
}

namespace {

std::mutex g_app_mutex;
command::Host* g_app = nullptr;
// Remembers that `init` has run, because g_app alone cannot tell "not set yet" from "cleared by
// `stop`".
bool g_app_set = false;

// The thread's wake-up channel; the thread keeps it alive as long as it runs.
struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::uint64_t messages = 0;
    bool closed = false;
    std::uint64_t rounds = 0;
    std::optional<std::chrono::milliseconds> waiting;
    std::condition_variable rounds_cv;
};

std::mutex g_wake_mutex;
std::shared_ptr<Channel> g_wake;

std::mutex g_send_mutex;
Send g_send_override;  // tests only

std::shared_ptr<Registry> global_ptr() {
    static std::shared_ptr<Registry> registry = std::make_shared<Registry>(
        [](const Instance& inst, bool add, const std::string& id, const std::string& name) {
            // Copied out so that the send itself, which may take long, runs without g_send_mutex.
            Send override_;
            {
                std::lock_guard lock(g_send_mutex);
                override_ = g_send_override;
            }
            return override_ ? override_(inst, add, id, name) : send(inst, add, id, name);
        },
        notify);
    return registry;
}

// The thread's body. Both pointers are held by value because the thread is detached and nobody
// joins it.
void loop(std::shared_ptr<Channel> ch, std::shared_ptr<Registry> registry) {
    for (;;) {
        registry->run_due(Clock::now());
        const auto next = registry->next_due();
        // With nothing due the thread still looks once an hour; a wake-up cuts the wait short.
        std::chrono::milliseconds wait = std::chrono::hours(1);
        if (next) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
            // A due time that is past or less than a millisecond away would give a wait of zero or
            // below, and the loop would spin; 50 ms is the floor.
            wait = std::max<std::chrono::milliseconds>(left, 50ms);
        }
        std::unique_lock lock(ch->mutex);
        ++ch->rounds;
        ch->rounds_cv.notify_all();
        ch->waiting = wait;
        // The condition is checked before sleeping, so a `wake` that came during `run_due` is not
        // lost but starts the next round at once.
        ch->cv.wait_for(lock, wait, [&] { return ch->messages > 0 || ch->closed; });
        ch->waiting.reset();
        if (ch->closed) return;
        // However many wake-ups came in, one round serves them all, since it looks at the whole
        // table.
        ch->messages = 0;
    }
}

}  // namespace

// Writes to stderr even when no host is set, then sends the event and the terminal line. The host
// must not call `stop` or `init` from within these emissions: g_app_mutex is held and is not
// recursive.
void notify(const Notice& n) {
    const std::string err = stderr_line(n);
    std::fwrite(err.data(), 1, err.size(), stderr);
    // Held while emitting, so `stop` returns only once no emission is running.
    std::lock_guard lock(g_app_mutex);
    if (!g_app) return;
    try {
        g_app->emit("queen-registration", to_json(n));
        g_app->emit_output(n.session_id, terminal_line(n), nullptr);
    } catch (const std::exception&) {
        // An event the window cannot take is not the registration's failure.
    }
}

// The first call decides the host; later ones only wake the thread. After `stop` the host stays
// cleared, because g_app_set remains true.
void init(command::Host* app) {
    {
        std::lock_guard lock(g_app_mutex);
        if (!g_app_set) {
            g_app = app;
            g_app_set = true;
        }
    }
    wake();
}

// Asks for a round, starting the thread on first use. g_wake_mutex is held while it starts, so two
// callers at once cannot start two threads.
void wake() {
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard lock(g_wake_mutex);
        if (!g_wake) {
            auto fresh = std::make_shared<Channel>();
            try {
                std::thread(loop, fresh, global_ptr()).detach();
            } catch (const std::system_error&) {
                // g_wake is still empty here, so the table keeps its entries and the next `wake`
                // tries to start the thread again.
                return;
            }
            g_wake = fresh;
        }
        ch = g_wake;
    }
    std::lock_guard lock(ch->mutex);
    // The closed channel stays in g_wake, so no new thread is started after `stop`.
    if (ch->closed) return;
    ++ch->messages;
    ch->cv.notify_all();
}

Registry& global() { return *global_ptr(); }

// A bad id or a host that cannot be resolved is announced once and not retried, as neither gets an
// entry in the table.
void queen_started(const std::string& id, const std::optional<std::string>& host, const std::string& name) {
    if (!session_id_ok(id)) {
        notify(Notice{id, host, State::Failed, std::string(kBadId), std::nullopt});
        return;
    }
    auto at = hostfs::At::of(host);
    if (!at) {
        notify(Notice{id, host, State::Failed, at.error().message, std::nullopt});
        return;
    }
    // The key uses the alias that `At::of` answers, not `host` as given; `ended` does the same, so
    // start and end meet at the same entry.
    global().started(id, Instance{at->alias()}, name);
    wake();
}

// Follows an agent's phases in a session. Only the start of an Orchestrator creates a
// registration, always at this computer; the other branches can only lead to removals.
void agent(const std::string& id, AgentPhase phase, bool orchestrator) {
    if (!session_id_ok(id)) {
        if (phase == AgentPhase::Started && orchestrator) {
            notify(Notice{id, std::nullopt, State::Failed, std::string(kBadId), std::nullopt});
        }
        return;
    }
    bool matched = false;
    switch (phase) {
    case AgentPhase::Started:
        if (orchestrator) {
            global().started(id, Instance{}, "Derar");
            wake();
            return;
        }
        // Another agent started in this session, so it is no longer the Orchestrator's. Without a
        // place, only registrations already in the table are removed.
        matched = global().ended(id, std::nullopt);
        break;
    // For an Orchestrator the local place is named, so a removal is sent even when the table knows
    // nothing of the session.
    case AgentPhase::Stopped: matched = global().ended(id, orchestrator ? std::optional<Instance>(Instance{}) : std::nullopt); break;
    case AgentPhase::Exited:
        if (!orchestrator) return;
        matched = global().ended(id, std::nullopt);
        break;
    }
    if (matched) wake();
}

// The outer optional says whether the place is known, the inner one is the host given to `At::of`.
// If the place is unknown or cannot be resolved, only entries already in the table are removed.
void ended(const std::string& id, const std::optional<std::optional<std::string>>& place) {
    if (!session_id_ok(id)) return;
    std::optional<Instance> inst;
    if (place) {
        if (auto at = hostfs::At::of(*place)) inst = Instance{at->alias()};
    }
    if (global().ended(id, inst)) wake();
}

void reconnected(const std::string& id) {
    global().reconnected(id);
    wake();
}

// Clears the host first, which waits for an emission under way, then closes the channel. The
// thread is not joined: a round in progress still finishes its sends, and its notices then reach
// stderr only.
void stop() {
    {
        std::lock_guard lock(g_app_mutex);
        g_app = nullptr;
    }
    std::shared_ptr<Channel> ch;
    {
        std::lock_guard lock(g_wake_mutex);
        ch = g_wake;
    }
    if (!ch) return;
    std::lock_guard lock(ch->mutex);
    ch->closed = true;
    ch->cv.notify_all();
}

namespace testing {

namespace {
std::shared_ptr<Channel> channel() {
    std::lock_guard lock(g_wake_mutex);
    return g_wake;
}
}  // namespace

void set_app(command::Host* app) {
    std::lock_guard lock(g_app_mutex);
    g_app = app;
}

// An empty `send` brings the real one back. A send already under way keeps the function it copied.
void set_send(Send send) {
    std::lock_guard lock(g_send_mutex);
    g_send_override = std::move(send);
}

std::uint64_t rounds() {
    auto ch = channel();
    if (!ch) return 0;
    std::lock_guard lock(ch->mutex);
    return ch->rounds;
}

// Waits until a round after number `after` has finished and the thread is asleep again, so
// `current_wait` then has a value. Take `after` from `rounds` before the action under test; false
// on timeout or when no thread was started.
bool wait_rounds(std::uint64_t after, std::chrono::milliseconds limit) {
    auto ch = channel();
    if (!ch) return false;
    std::unique_lock lock(ch->mutex);
    return ch->rounds_cv.wait_for(lock, limit, [&] { return ch->rounds > after && ch->waiting.has_value(); });
}

std::optional<std::chrono::milliseconds> current_wait() {
    auto ch = channel();
    if (!ch) return std::nullopt;
    std::lock_guard lock(ch->mutex);
    return ch->waiting;
}

}  // namespace testing

}  // namespace corvex::queen_reg
