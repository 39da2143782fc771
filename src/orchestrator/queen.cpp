/*
 * Turns an asynchronous exchange with the web page into a blocking call. ask_frontend() puts a
 * Waiter into a table under a fresh id, emits the event and sleeps; reply(), Cancel::cancel() or
 * release_all() finds that Waiter, sets its outcome and wakes the sleeper. The table's lock and a
 * Waiter's lock are never held together, so they need no order between them. call_frontend()
 * builds the tool questions on top of this and sends secret requests through their own flow, which
 * asks through the same bridge.
 */
#include "orchestrator/queen.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "overlap/overlap.hpp"
#include "platform/platform.hpp"
#include "secret_request/request.hpp"

namespace corvex::queen {

// One sleeping question. It is shared, so a thread that has already taken it out of the table can
// still notify it after the asker has timed out and returned.
struct Waiter {
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<std::variant<Json, std::string>> message;  // guarded by mutex
    bool released = false;                                   // guarded by mutex
    bool cancelled = false;                                  // guarded by mutex

    // Cancel names this struct as its friend, so these two give the rest of the file its private
    // id.
    static void attach(Cancel& c, std::uint64_t id) { c.m_id.store(id); }
    static std::uint64_t id_of(const Cancel& c) { return c.m_id.load(); }
};

namespace {

using Table = std::map<std::uint64_t, std::shared_ptr<Waiter>>;

Poisonable<Table>& pending() {
    // Never destroyed: detached request threads may still answer at exit.
    static auto* t = new Poisonable<Table>;
    return *t;
}

// Starts at 1 because 0 in Cancel::m_id means that no question is attached yet.
std::atomic<std::uint64_t> g_next_id{1};
std::atomic<bool> g_closing{false};
std::mutex g_limits_mutex;
Limits g_limits;  // guarded by g_limits_mutex

void remove(std::uint64_t id) {
    if (auto held = pending().lock()) (**held).erase(id);
}

std::shared_ptr<Waiter> find(std::uint64_t id) {
    auto held = pending().lock();
    if (!held) return nullptr;
    auto it = (**held).find(id);
    return it == (**held).end() ? nullptr : it->second;
}

// MAX_MCP_OUTPUT_TOKENS as an unsigned decimal with an optional "+"; none
// when unreadable. `parse_u64` takes the one plus itself: "++5" is unreadable.
std::optional<std::uint64_t> max_tokens() {
    auto value = platform::env_text("MAX_MCP_OUTPUT_TOKENS");
    if (!value) return std::nullopt;
    return text::parse_u64(text::trim_ascii(*value));
}

// The secret requests' question, answered through this bridge.
class BridgeAsker final : public secret_request::Asker {
public:
    explicit BridgeAsker(command::Host* app) : m_app(app) {}
    Result<std::pair<Json, std::string>> ask(command::Event event, const Json& payload,
                                             std::chrono::seconds limit) override {
        // The shorter limit wins: a flow asking for 60 s under the default 15 s waits 15 s.
        TRY(Json answer, ask_frontend(m_app, event, payload, std::min<std::chrono::nanoseconds>(limit, limits().secret_check)));
        // Invalid UTF-8 in the answer becomes a replacement character here; the default handler
        // would throw.
        std::string text = answer.dump(-1, ' ', false, Json::error_handler_t::replace);
        return std::pair{std::move(answer), std::move(text)};
    }

private:
    command::Host* m_app;
};

}  // namespace

void Cancel::on_cancel(std::function<void()> fn) {
    {
        // The flag is tested under the lock that cancel() holds while setting it, so a hook is
        // either queued before the swap or run below, never lost or run twice.
        std::lock_guard lock(m_hooks_lock);
        if (!m_cancelled.load()) {
            m_hooks.push_back(std::move(fn));
            return;
        }
    }
    fn();
}

void Cancel::cancel() {
    std::vector<std::function<void()>> hooks;
    {
        std::lock_guard lock(m_hooks_lock);
        m_cancelled.store(true);
        // Hooks run after the lock is released, so one may call on_cancel() itself; a second
        // cancel() finds the list empty.
        hooks.swap(m_hooks);
    }
    for (auto& fn : hooks) fn();
    // Read after the flag is set, while ask_frontend() stores the id before it tests the flag.
    // Whichever thread comes second sees the other's write, so a cancel during the attachment is
    // not missed.
    const std::uint64_t id = Waiter::id_of(*this);
    if (!id) return;
    if (auto w = find(id)) {
        {
            std::lock_guard lock(w->mutex);
            w->cancelled = true;
        }
        w->arrived.notify_all();
    }
}

void set_limits(Limits l) {
    std::lock_guard lock(g_limits_mutex);
    g_limits = l;
}

Limits limits() {
    std::lock_guard lock(g_limits_mutex);
    return g_limits;
}

Result<Json> ask_frontend(command::Host* app, command::Event event, Json payload, std::chrono::nanoseconds limit,
                          const std::shared_ptr<Cancel>& cancel) {
    const std::uint64_t id = g_next_id.fetch_add(1);
    auto waiter = std::make_shared<Waiter>();
    {
        auto held = pending().lock();
        if (!held) return fail("busy");
        // Checked under the table's lock, which the exit's release also takes: no question slips past it.
        if (g_closing.load()) return fail(std::string(kNoAnswer));
        (**held)[id] = waiter;
    }
    if (cancel) {
        Waiter::attach(*cancel, id);
        if (cancel->cancelled()) {
            remove(id);
            return fail(std::string(kCancelled));
        }
    }
    // The id needs an object to live in, so any other payload is replaced by an empty one.
    if (!payload.is_object()) payload = Json::object();
    payload["id"] = id;  // an existing member keeps its place
    // Emitted only once the Waiter is in the table, since the reply may arrive before emit()
    // returns.
    const bool sent = app && command::with_live_host(app, [&](command::Host& h) { h.emit(event, payload); });
    if (!sent) {
        remove(id);
        return fail("The app's window is closed, so it could not be asked.");
    }
    std::optional<std::variant<Json, std::string>> message;
    bool cancelled = false;
    {
        std::unique_lock lock(waiter->mutex);
        // The condition is tested before sleeping and after each wake-up, so an early reply is not
        // lost and a spurious wake-up does not end the wait.
        waiter->arrived.wait_for(lock, limit, [&] { return waiter->message || waiter->released || waiter->cancelled; });
        message = std::move(waiter->message);
        cancelled = waiter->cancelled;
    }
    remove(id);
    // A message that arrived wins over a cancel or a release that came at the same time.
    if (!message) return fail(std::string(cancelled ? kCancelled : kNoAnswer));
    if (auto* text = std::get_if<std::string>(&*message)) return fail(std::move(*text));
    return std::move(std::get<Json>(*message));
}

// Taking the entry out under the table's lock makes the first answer final: a second reply with
// the same id, or one after the timeout, finds nothing.
void reply(std::uint64_t id, std::optional<Json> result, std::optional<std::string> error) {
    std::shared_ptr<Waiter> w;
    {
        auto held = pending().lock();
        if (!held) return;
        auto it = (**held).find(id);
        if (it == (**held).end()) return;
        w = std::move(it->second);
        (**held).erase(it);
    }
    {
        std::lock_guard lock(w->mutex);
        // An error outranks a result; with neither, the question succeeds with null.
        if (error) w->message = std::move(*error);
        else w->message = result ? std::move(*result) : Json(nullptr);
    }
    w->arrived.notify_all();
}

void release_all() {
    // Set before the table is emptied: a question entered earlier is among those taken, and a
    // later one sees the flag and fails.
    g_closing.store(true);
    Table taken;
    if (auto held = pending().lock()) taken.swap(**held);
    for (auto& [id, w] : taken) {
        {
            std::lock_guard lock(w->mutex);
            w->released = true;
        }
        w->arrived.notify_all();
    }
}

std::size_t waiting() {
    auto held = pending().lock();
    return held ? (**held).size() : 0;
}

Result<Json> call_frontend(command::Host* app, const std::string& tool, Json arguments, const caller::Caller& caller,
                           const std::shared_ptr<Cancel>& cancel) {
    if (tool == "cloud_request_secret") {
        BridgeAsker asker(app);
        secret_request::Flow flow;
        flow.asker = &asker;
        flow.emit = [app](command::Event event, const Json& payload) -> Status {
            if (app && command::with_live_host(app, [&](command::Host& h) { h.emit(event, payload); })) return {};
            return fail("The app's window is closed, so it could not be asked.");
        };
        flow.env = secret_request::Env::app(app);
        flow.check_limit = std::chrono::duration_cast<std::chrono::seconds>(limits().secret_check);
        // The cast drops fractions, so a limit of 500 ms would become 0 s; it is raised to 1 s
        // here, while BridgeAsker still applies the exact 500 ms.
        if (flow.check_limit.count() < 1) flow.check_limit = std::chrono::seconds(1);
        TRY(std::string text,
            secret_request::request(flow, arguments, secret_request::Caller{caller.session, std::string(caller::label(caller.kind))}));
        return Json(std::move(text));
    }
    if (tool == "cloud_session" || tool == "cloud_overview" || tool == "cloud_messages") {
        // An unset, unreadable or zero limit leaves the arguments alone.
        if (auto n = max_tokens(); n && *n > 0) {
            // Null becomes an object; any other non-object is left as the agent sent it.
            if (arguments.is_null()) arguments = Json::object();
            if (arguments.is_object()) arguments["_max_tokens"] = *n;
        }
    }
    Json payload = Json::object();
    payload["tool"] = tool;
    // The agent's arguments stay nested under "args", so no member of theirs can replace the
    // identity members set beside it.
    payload["args"] = std::move(arguments);
    payload["agent"] = caller.kind != caller::Kind::Queen;
    payload["verified"] = caller.to_json();
    switch (caller.kind) {
    case caller::Kind::Queen: payload["ws_session"] = caller.session; break;
    case caller::Kind::Worker: payload["caller"] = caller.session; break;
    case caller::Kind::Lead: payload["lead"] = true; break;
    case caller::Kind::External: break;
    }
    return ask_frontend(app, "queen-tool", std::move(payload), limits().tool, cancel);
}

void register_commands(command::Registry& registry) {
    registry.add("queen_reply", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::QueenReply::read(call));
        reply(a.id, std::move(a.result), std::move(a.error));
        return Json(nullptr);
    });
}

overlap::Asker frontend_asker() {
    return [](const command::Host* app, command::Event event, Json question, std::chrono::nanoseconds limit) {
        return ask_frontend(const_cast<command::Host*>(app), event, std::move(question),
                            std::min(limit, limits().overlap_check));
    };
}

void reset_for_tests() {
    g_closing.store(false);
    g_next_id.store(1);
    // Clears without waking anyone: a question still asleep would run to its own limit, so none
    // should be waiting here.
    if (auto held = pending().lock()) (**held).clear();
    set_limits({});
}

}  // namespace corvex::queen
