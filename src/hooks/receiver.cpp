/*
 * Receives hook requests on loopback and sends each to the handler its secret path selects.
 * `start` binds a port, builds one `Routes` shared by all threads, and leaves `serve_supervised`
 * running on a detached thread. There an accept thread feeds whole requests into a `Queue`, and
 * the supervising thread takes them out one at a time and calls `Routes::handle`. Shell hook
 * events leave that thread for one of their own, so a long one does not hold up the queue. When
 * accepting ends, the same port is bound again after a delay.
 */
#include "hooks/receiver.hpp"

#include <pthread.h>

#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/events.hpp"
#include "agents/hook_events.hpp"
#include "base/json_parse.hpp"
#include "base/random_token.hpp"
#include "base/utf8.hpp"
#include "claude/stream.hpp"
#include "hooks/hooks.hpp"
#include "overlap/overlap.hpp"
#include "review/shell_hook.hpp"

namespace corvex::hooks {

using namespace std::chrono_literals;

namespace {

// The result is ignored: Linux refuses names longer than 15 characters, and the thread then just
// keeps its old name.
void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Starts a detached thread; false when the system cannot start one.
template <class F>
bool start_thread(F&& work) {
    // The work is consumed either way: when the thread cannot start, whatever was moved or copied
    // into the closure is released before this returns false.
    try {
        std::thread(std::forward<F>(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// Until the Orchestrator runtime puts its endpoint on these routes (early in
// the start) a request is told to come again.
void not_ready(command::Host*, http::RequestPtr request, bool) { request->answer(503); }
void permit_not_ready(command::Host*, http::RequestPtr request) { request->answer(503); }

// The edit-overlap guard reads its request through this view of ours.
class OverlapRequest final : public overlap::Request {
public:
    explicit OverlapRequest(http::RequestPtr request) : m_request(std::move(request)) {}
    std::optional<std::string> ws_session() const override { return m_request->header("X-WS-Session"); }
    Result<std::string> body(std::size_t limit) override {
        // The cut flag is tested as well as the size: a body cut by the server can still fit
        // `limit` and yet be incomplete.
        if (m_request->body_cut() || m_request->body().size() > limit) return fail("The request body is too large.");
        return m_request->body();
    }
    void respond(const overlap::Answer& answer) override {
        // An empty content type sends no such header, so only a 200 is labelled as JSON.
        m_request->answer(answer.status, answer.body, answer.status == 200 ? "application/json" : "");
    }

private:
    http::RequestPtr m_request;
};


// With no host this does nothing; `Routes::hook` still goes on to finish and answer the request.
void review_shell_hook(command::Host* host, const Json& event, bool from_host) {
    if (host) review::shell_hook(*host, event, from_host);
}

bool running_stand_in(const std::string& session) { return claude_stream::running(session); }

// Until a real check is linked, every event that carries a session header is turned away.
bool no_origin_check(const http::Request&, const std::string&, const Json&) { return false; }

// The last part of a tool name after splitting at "__".
std::string_view last_part(std::string_view name) {
    // "mcp__ctx__ctx_shell" has its last "__" at 8, which gives "ctx_shell"; the single underscore
    // does not split. A name without "__" comes back whole. The result points into `name`.
    const std::size_t at = name.rfind("__");
    return at == std::string_view::npos ? name : name.substr(at + 2);
}

// The listener's requests, in arrival order; a null entry marks the end of a
// listener's accept loop.
struct Queue {
    std::mutex lock;
    std::condition_variable ready;
    std::deque<http::RequestPtr> items;

    // Called from several threads. One waiter is enough to wake, as only the supervising thread
    // pops.
    void push(http::RequestPtr r) {
        {
            std::lock_guard l(lock);
            items.push_back(std::move(r));
        }
        ready.notify_one();
    }
    http::RequestPtr pop() {
        std::unique_lock l(lock);
        // The predicate covers spurious wakeups and items pushed before the wait began. A null
        // entry counts as an item, so the end mark wakes the consumer too.
        ready.wait(l, [&] { return !items.empty(); });
        auto r = std::move(items.front());
        items.pop_front();
        return r;
    }
};

// The links given, with the defaults for the members left empty.
Links with_defaults(Links out) {
    if (!out.shell_hook_wanted) out.shell_hook_wanted = review::shell_hook_wanted;
    if (!out.shell_hook) out.shell_hook = review_shell_hook;
    // `asker` is copied into the closure, which outlives this function's `out`.
    if (!out.overlap)
        out.overlap = [asker = out.asker](command::Host* host, http::RequestPtr request, bool from_host) {
            overlap::handle(host, std::make_unique<OverlapRequest>(std::move(request)), from_host, asker);
        };
    if (!out.queen_serve) out.queen_serve = not_ready;
    if (!out.queen_permit) out.queen_permit = permit_not_ready;
    if (!out.driver_running) out.driver_running = running_stand_in;
    if (!out.hook_origin) out.hook_origin = no_origin_check;
    return out;
}

}  // namespace

bool shell_hook_rule(const Json& event) {
    if (!event.is_object()) return false;
    // A missing member and one that is not a string both give nullopt, so neither can throw here.
    // The view points into `event`.
    auto str = [&](const char* key) -> std::optional<std::string_view> {
        auto it = event.find(key);
        if (it == event.end() || !it->is_string()) return std::nullopt;
        return std::string_view(it->get_ref<const std::string&>());
    };
    auto name = str("hook_event_name");
    if (!name || (*name != "PreToolUse" && *name != "PostToolUse" && *name != "PermissionDenied" &&
                  *name != "PostToolUseFailure"))
        return false;
    auto tool = str("tool_name");
    if (!tool) return false;
    const auto last = last_part(*tool);
    if (last != "Bash" && last != "shell" && last != "execute" && last != "ctx_shell" && last != "ctx_execute")
        return false;
    // `Routes::hook` writes this member from the session header before it asks whether the shell
    // hook is wanted.
    auto session = str("ws_session");
    auto cwd = str("cwd");
    return session && !session->empty() && cwd && !cwd->empty();
}

bool same_secret(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char diff = 0;
    // Differences are gathered over the whole length instead of stopping at the first, so the time
    // taken does not tell how many leading bytes matched.
    for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

Routes::Routes(command::Host* host, std::string hook_token, std::string agent_token, std::string remote_token,
               Links links)
    : m_host(host), m_links(with_defaults(std::move(links))) {
    // The flag is what handlers receive as `from_host`: true only for paths made with the remote
    // token. The MCP and agent paths have no remote form.
    m_routes = {
        {"/mcp/" + hook_token, Kind::Mcp, false},         {"/agent/" + agent_token, Kind::Agent, false},
        {"/permit/" + hook_token, Kind::Permit, false},   {"/permit/" + remote_token, Kind::Permit, true},
        {"/overlap/" + hook_token, Kind::Overlap, false}, {"/overlap/" + remote_token, Kind::Overlap, true},
        {"/hook/" + hook_token, Kind::Hook, false},       {"/hook/" + remote_token, Kind::Hook, true},
    };
}

const Routes::Route* Routes::route_of(std::string_view target) const {
    for (const auto& route : m_routes) {
        // The prefix is no secret; the token part is compared in constant time.
        const std::size_t slash = route.path.find('/', 1) + 1;
        if (target.size() != route.path.size() || target.compare(0, slash, route.path, 0, slash) != 0) continue;
        if (same_secret(target.substr(slash), std::string_view(route.path).substr(slash))) return &route;
    }
    return nullptr;
}

bool Routes::known(std::string_view target) const { return target == "/cloud-ping" || route_of(target); }

// `start` uses this to choose the targets on which a request with an Origin header is refused.
bool Routes::mcp(std::string_view target) const {
    const Route* found = route_of(target);
    return found && (found->kind == Kind::Mcp || found->kind == Kind::Agent);
}

void Routes::handle(http::RequestPtr request) const {
    // This refers into the request, so it must not be used once `request` has been moved. `found`
    // points into the route table and stays valid.
    const std::string& target = request->target();
    if (target == "/cloud-ping") return request->answer(200, ping_id(), "text/plain; charset=utf-8");
    const Route* found = route_of(target);
    if (!found) return request->answer(404);
    const Links& l = m_links;
    switch (found->kind) {
    case Kind::Mcp: return l.queen_serve(m_host, std::move(request), false);
    case Kind::Agent: return l.queen_serve(m_host, std::move(request), true);
    case Kind::Permit: return l.queen_permit(m_host, std::move(request));
    case Kind::Overlap: return l.overlap(m_host, std::move(request), found->remote);
    case Kind::Hook: return hook(std::move(request), found->remote);
    // No entry in the table has this kind, as the ping is answered above.
    case Kind::Ping: break;
    }
}

void Routes::hook(http::RequestPtr request, bool from_host) const {
    const Links& l = m_links;
    const auto session = request->header("X-WS-Session");
    const bool driver = session && l.driver_running(*session);
    const std::string& bytes = request->body();
    // Bytes that are not valid UTF-8 never reach the parser; an empty view goes in their place.
    auto parsed = parse_json(utf8::valid(bytes) ? std::string_view(bytes) : std::string_view());
    if (!parsed) return request->answer(204);
    Json value = std::move(*parsed);
    // The header is anyone's to write: an event for a session counts only
    // when that session's own processes posted it. Others are answered the
    // same, so the poster learns nothing, and reach no one.
    if (session && !l.hook_origin(*request, *session, value)) return request->answer(204);
    // The header replaces any `ws_session` the body brought. The object test is needed because
    // indexing a JSON array or string by key throws.
    if (session && value.is_object()) value["ws_session"] = *session;
    // Captures by value, since it may run on the shell hook's thread after `hook` has returned.
    // While the session's driver runs, only events that `hook_only` accepts are emitted; the
    // answer is 204 in either case.
    auto finish = [host = m_host, driver](Json event, const http::RequestPtr& answer_to) {
        auto envelope = agents::claude_envelope(std::move(event));
        if (envelope && (!driver || agents::hook_only(envelope->event))) agents::emit(host, *envelope);
        answer_to->answer(204);
    };
    if (l.shell_hook_wanted(value)) {
        // The thread gets its own copies of the links, event and request. The poster waits for its
        // 204 until the shell hook has returned.
        const bool started = start_thread([l, host = m_host, value, request, from_host, finish]() mutable {
            name_thread("review-shell");
            l.shell_hook(host, value, from_host);
            finish(std::move(value), request);
        });
        // Unanswered, the request is answered 500 when the last holder drops it.
        if (!started) std::fputs("review-shell thread did not start\n", stderr);
        return;
    }
    finish(std::move(value), request);
}

// With a base of 1s, rounds that serve nothing wait 2s, 4s, 8s, 16s, then 30s, as 32s is capped.
// One served request brings the wait back to 1s.
std::chrono::milliseconds next_delay(std::chrono::milliseconds current, std::chrono::milliseconds base, bool served) {
    if (served) return base;
    return std::min<std::chrono::milliseconds>(current * 2, 30s);
}

// Never returns, so `handler`, `limits` and `sleep` must live as long as the thread that calls it.
void serve_supervised(std::optional<http::Listener> listener, std::uint16_t port, std::chrono::milliseconds base,
                      const std::function<void(http::RequestPtr)>& handler, const http::Limits& limits,
                      const std::function<void(std::chrono::milliseconds)>& sleep) {
    // Shared with the delivery closures, which may outlast a round. A request pushed after the end
    // mark stays queued and is handled in the next round.
    auto queue = std::make_shared<Queue>();
    std::chrono::milliseconds delay = base;
    for (;;) {
        if (!listener) {
            auto bound = http::Listener::bind(port);
            if (!bound) {
                std::fprintf(stderr, "hook receiver: 127.0.0.1:%u not bound yet (%s); retrying\n", unsigned{port},
                             bound.error().message.c_str());
                // A failed bind waits the plain `base` and leaves `delay` as it was; doubling
                // applies only to rounds that got past binding.
                sleep(base);
                continue;
            }
            listener.emplace(std::move(*bound));
        }
        bool served = false;
        std::optional<std::thread> acceptor;
        try {
            acceptor.emplace([&listener, &limits, queue] {
                name_thread("hook-accept");
                http::accept_loop(*listener, limits, [queue](http::RequestPtr r) { queue->push(std::move(r)); });
                queue->push(nullptr);
            });
        } catch (const std::system_error&) {
            // A thread that cannot start counts as a round that served nothing: the listener is
            // closed and the longer delay applies.
            acceptor.reset();
        }
        if (acceptor) {
            // Handlers run here, one after another, until the null entry pushed when the accept
            // loop returns.
            for (auto request = queue->pop(); request; request = queue->pop()) {
                handler(std::move(request));
                served = true;
            }
            // The accept thread uses `listener` by reference, so it must be joined before the
            // reset below.
            acceptor->join();
        }
        listener.reset();
        delay = next_delay(delay, base, served);
        std::fprintf(stderr, "hook receiver: accept loop ended; binding 127.0.0.1:%u again in %llds\n", unsigned{port},
                     static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(delay).count()));
        sleep(delay);
    }
}

Result<Started> start(command::Host* host, const std::string& agent_token, Links links, std::uint16_t preferred,
                      http::Limits limits) {
    Started out{.hook_token = random_token(), .port = 0};
    auto listener = http::Listener::bind(preferred);
    // When the preferred port cannot be had, any free one will do; callers must use the port in
    // the returned `Started`.
    if (!listener) listener = http::Listener::bind(0);
    if (!listener) return fail(listener.error().message);
    out.port = listener->port();
    auto routes = std::make_shared<const Routes>(host, out.hook_token, agent_token, remote_token(), std::move(links));
    // Both checks run on a request's head, before it is queued. They replace whatever the caller
    // had set and share ownership of `routes`.
    limits.wanted = [routes](std::string_view target) { return routes->known(target); };
    limits.no_origin = [routes](std::string_view target) { return routes->mcp(target); };
    try {
        // Takes the port actually bound, not `preferred`, so later binds return to the one already
        // handed out. The closure owns `limits`, which `serve_supervised` holds by reference.
        std::thread([l = std::move(*listener), port = out.port, routes, limits]() mutable {
            name_thread("hook-receiver");
            serve_supervised(std::move(l), port, 1s, [routes](http::RequestPtr r) { routes->handle(std::move(r)); },
                             limits, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
        }).detach();
    } catch (const std::system_error& e) {
        return fail(e.what());
    }
    return out;
}

}  // namespace corvex::hooks
