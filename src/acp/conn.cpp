#include "acp/conn.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "acp/app_sink.hpp"
#include "acp/written.hpp"
#include "agents/events.hpp"
#include "queen_reg/queen_reg.hpp"
#include "agents/guard.hpp"
#include "base/fd_io.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::acp {

namespace {

constexpr std::size_t kStderrLines = 40;
// The agent's output is read up to this much at a time, from a pipe that
// holds up to `kPipeBytes` where the system allows it (a quarter of that
// took the benchmark about a quarter longer; the pipe's size counts against
// the user's allowance for pipes, 64 MiB by default).
constexpr std::size_t kReadBytes = std::size_t{256} << 10;
constexpr int kPipeBytes = 1 << 20;
// An error-output line is only ever shown as the last words of an agent.
constexpr std::size_t kMaxStderrLineBytes = std::size_t{1} << 20;

std::string trimmed(std::string_view s) { return std::string(text::trim_ascii(s)); }

// Session ids the Orchestrator's registration takes.
bool registrable(std::string_view id) {
    if (id.size() < 8 || id.size() > 128) return false;
    for (char c : id) {
        if (!text::is_ascii_alnum(c) && c != '-' && c != '.' && c != '_' && c != ':') return false;
    }
    return true;
}

Json mode_event(const std::string& id) {
    Json e = Json::object();
    e["type"] = "mode";
    e["id"] = id;
    return e;
}

// The restrictive mode a guard that refuses file edits asks for, among the
// agent's modes: the first of these names found (ASCII case ignored), each
// looked for through the whole list before the next is tried.
std::optional<std::string> restrictive_mode(const Json& modes) {
    std::vector<std::string> ids;
    if (const Json* list = find_pointer(modes, "/availableModes"); list && list->is_array()) {
        for (const auto& m : *list) {
            if (const std::string* id = find_text(m, "/id")) ids.push_back(*id);
        }
    }
    for (std::string_view want : {"read-only", "readonly", "read_only", "plan", "ask"}) {
        for (const auto& id : ids) {
            if (text::lower_ascii(id) == want) return id;
        }
    }
    return std::nullopt;
}

}  // namespace

// The one-slot answer channel of a pending request. The table keeps it for
// the sender; dropping it from the table wakes the waiter as disconnected.
class Conn::Slot {
public:
    enum class Waited { Answered, Disconnected, TimedOut };

    void put(std::expected<Json, std::string> outcome) {
        std::lock_guard lock(m_mutex);
        if (m_outcome || m_gone) return;
        m_outcome = std::move(outcome);
        m_cv.notify_all();
    }
    void disconnect() {
        std::lock_guard lock(m_mutex);
        m_gone = true;
        m_cv.notify_all();
    }
    Waited wait(std::optional<std::chrono::milliseconds> limit) {
        std::unique_lock lock(m_mutex);
        auto ready = [&] { return m_outcome.has_value() || m_gone; };
        if (limit) {
            if (!m_cv.wait_for(lock, *limit, ready)) return Waited::TimedOut;
        } else {
            m_cv.wait(lock, ready);
        }
        return m_outcome ? Waited::Answered : Waited::Disconnected;
    }
    std::expected<Json, std::string> take() {
        std::lock_guard lock(m_mutex);
        return std::move(*m_outcome);
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::optional<std::expected<Json, std::string>> m_outcome;
    bool m_gone = false;
};

struct Conn::Crew {
    std::mutex mutex;
    std::condition_variable cv;
    int running = 0;

    void joined() {
        std::lock_guard lock(mutex);
        ++running;
    }
    void left() {
        std::lock_guard lock(mutex);
        --running;
        cv.notify_all();
    }
};

namespace {
// The crew whose thread this is, if any: a stop run on one of the
// connection's own threads does not wait for itself.
thread_local const void* t_crew = nullptr;
}  // namespace

Conn::Conn(Options options, UniqueFd in, std::optional<process::Child> program)
    : ws_session(std::move(options.ws_session)),
      agent(std::move(options.agent)),
      cwd(std::move(options.cwd)),
      root(std::move(options.root)),
      sink(std::move(options.sink)),
      sink_takes_written(takes_written(sink)),
      client_bin(std::move(options.client_bin)),
      limits(options.limits),
      jobs(std::move(options.jobs)),
      supervised(options.supervised),
      rules(std::move(options.rules)),
      serve_client(std::move(options.serve_client)),
      input(std::move(in)),
      child(std::move(program)),
      guard(std::move(options.guard)),
      modes(Json(nullptr)),
      m_errors_stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      m_crew(std::make_shared<Crew>()) {}

Conn::~Conn() = default;

Status Conn::start_own(const std::string& name, std::function<void()> body) {
    auto crew = m_crew;
    crew->joined();
    auto started = start_thread(name, [crew, body = std::move(body)]() mutable {
        t_crew = crew.get();
        struct Done {
            Crew& crew;
            std::function<void()>& body;
            ~Done() {
                // What the body held (the connection among it) goes first.
                body = nullptr;
                crew.left();
            }
        } done{*crew, body};
        body();
    });
    if (!started) crew->left();
    return started;
}

bool Conn::await_threads(std::chrono::steady_clock::time_point deadline) {
    const int own = t_crew == m_crew.get() ? 1 : 0;
    std::unique_lock lock(m_crew->mutex);
    return m_crew->cv.wait_until(lock, deadline, [&] { return m_crew->running <= own; });
}

int Conn::threads_running() {
    std::lock_guard lock(m_crew->mutex);
    return m_crew->running;
}

std::shared_ptr<Conn> Conn::create(Options options, UniqueFd in, std::optional<process::Child> program) {
    return std::shared_ptr<Conn>(new Conn(std::move(options), std::move(in), std::move(program)));
}

void Conn::emit(Json event, std::optional<Json> raw) {
    Json id(nullptr);
    if (auto held = agent_session_id.lock(); held && **held) id = ***held;
    if (!sink) return;
    // Built member by member in the envelope's order, each moved in once.
    Json payload = Json::object();
    auto& members = payload.get_ref<Json::object_t&>();
    members.reserve(6);
    members.Container::emplace_back("ws_session", ws_session);
    members.Container::emplace_back("agent_session_id", std::move(id));
    members.Container::emplace_back("agent", agent);
    members.Container::emplace_back("driver", "acp");
    members.Container::emplace_back("event", std::move(event));
    members.Container::emplace_back("raw", raw ? std::move(*raw) : Json(nullptr));
    try {
        sink("agent-event", std::move(payload));
    } catch (...) {
        // An event that cannot be delivered is lost; the session goes on.
    }
}

Status Conn::send(const Json& message) {
    if (ended.load()) return fail(std::string(kEnded));
    std::string line;
    try {
        line = message.dump();
    } catch (const nlohmann::json::exception& e) {
        return fail(e.what());
    }
    line.push_back('\n');
    auto held = input.lock();
    if (!held) return fail(std::string(kPoisoned));
    // A reader that went away gives EPIPE instead of ending the app.
    if (auto w = fd_io::write_all((*held)->get(), line, fd_io::Sink::Pipe); !w)
        return fail("The agent stopped reading: " + os_error_text(w.error()));
    return {};
}

std::string Conn::end_text() {
    // The agent's last words on its way out of a Stop are no cause to show.
    if (stop_asked.load()) return std::string(agents::kYouStopped);
    if (auto held = stderr_tail.lock()) {
        for (auto it = (*held)->rbegin(); it != (*held)->rend(); ++it) {
            std::string line = trimmed(*it);
            if (!line.empty()) return "The agent has ended: " + line;
        }
    }
    return std::string(kEnded);
}

Result<std::string> Conn::sid() {
    auto held = agent_session_id.lock();
    if (!held) return fail(std::string(kPoisoned));
    if (!**held) return fail(std::string(kNoSession));
    return ***held;
}

agents::Guard Conn::g() {
    auto held = guard.lock();
    if (!held) return agents::Guard{};
    return **held;
}

Result<Json> Conn::request(std::string_view method, Json params, std::optional<std::chrono::milliseconds> limit) {
    const std::uint64_t id = next_id.fetch_add(1);
    auto slot = std::make_shared<Slot>();
    {
        auto held = m_pending.lock();
        if (!held) return fail(std::string(kPoisoned));
        auto& entry = (**held)[id];
        if (entry) entry->disconnect();
        entry = slot;
    }
    auto forget = [&] {
        if (auto held = m_pending.lock()) (*held)->erase(id);
    };

    if (auto sent = send(request_message(id, method, std::move(params))); !sent) {
        forget();
        return std::unexpected(std::move(sent).error());
    }
    switch (slot->wait(limit)) {
    case Slot::Waited::Answered: {
        auto outcome = slot->take();
        if (!outcome) return fail(std::move(outcome).error());
        return std::move(*outcome);
    }
    case Slot::Waited::Disconnected:
        forget();
        return fail(end_text());
    case Slot::Waited::TimedOut:
        break;
    }
    forget();
    return fail("The agent did not answer " + std::string(method) + ".");
}

void Conn::deliver(std::uint64_t id, std::expected<Json, std::string> outcome) {
    std::shared_ptr<Slot> slot;
    {
        auto held = m_pending.lock();
        if (!held) return;
        auto it = (*held)->find(id);
        if (it == (*held)->end()) return;
        slot = std::move(it->second);
        (*held)->erase(it);
    }
    slot->put(std::move(outcome));
}

void Conn::reply(const Json& id, Outcome outcome) { (void)send(reply_message(id, std::move(outcome))); }

void Conn::mode_is(const std::string& mode_id) {
    auto held = modes.lock();
    if (!held || !(*held)->is_object()) return;
    (**held)["currentModeId"] = mode_id;
}

Json closing_answer(const Ask& ask) {
    if (ask.kind == AskKind::Permission) return Json{{"outcome", Json{{"outcome", "cancelled"}}}};
    return Json{{"action", "cancel"}};
}

std::string req_key(const Json& id) {
    if (id.is_string()) return id.get<std::string>();
    return id.dump(-1, ' ', false, Json::error_handler_t::replace);
}

namespace {

// Takes `id` out of the withdrawn ids; false when it was not there.
bool unwithdraw(Poisonable<std::deque<std::string>>& withdrawn, const std::string& id) {
    auto held = withdrawn.lock();
    if (!held) return false;
    auto& ids = **held;
    auto it = std::find(ids.begin(), ids.end(), id);
    if (it == ids.end()) return false;
    ids.erase(it);
    return true;
}

}  // namespace

// A withdrawal may cross the storing of its ask (they run on different
// threads, each taking one lock at a time), so each side looks again at the
// other's table after writing its own. Whoever takes the ask out of `asks`
// answers it, so it is answered once.
void Conn::store_ask(const std::string& key, Ask ask) {
    const std::string id = req_key(ask.id);
    if (unwithdraw(withdrawn, id)) {
        close_withdrawn(key, ask);
        return;
    }
    std::optional<Ask> older;
    {
        auto held = asks.lock();
        if (!held) return;
        auto [it, inserted] = (*held)->try_emplace(key, ask);
        if (!inserted) {
            older = std::move(it->second);
            it->second = std::move(ask);
        }
    }
    if (older) reply(older->id, closing_answer(*older));
    if (!unwithdraw(withdrawn, id)) return;
    std::optional<Ask> taken;
    if (auto held = asks.lock()) {
        if (auto it = (*held)->find(key); it != (*held)->end()) {
            taken = std::move(it->second);
            (*held)->erase(it);
        }
    }
    if (taken) close_withdrawn(key, *taken);
}

void Conn::withdraw_ask(const Json& params) {
    const Json* id = find_pointer(params, "/requestId");
    if (!id || !(id->is_string() || id->is_number_integer())) return;
    const std::string wanted = req_key(*id);
    auto take = [&]() -> std::optional<std::pair<std::string, Ask>> {
        auto held = asks.lock();
        if (!held) return std::nullopt;
        for (const char* prefix : {"perm-", "ask-"}) {
            auto it = (*held)->find(prefix + wanted);
            if (it == (*held)->end()) continue;
            std::pair<std::string, Ask> out(it->first, std::move(it->second));
            (*held)->erase(it);
            return out;
        }
        return std::nullopt;
    };
    auto taken = take();
    if (!taken) {
        // Not stored yet, or already answered: remembered, never answered twice.
        if (auto held = withdrawn.lock()) {
            (*held)->push_back(wanted);
            if ((*held)->size() > 64) (*held)->pop_front();
        }
        // Stored meanwhile: whichever side takes it first out of `asks` answers it.
        taken = take();
        if (!taken) return;
        (void)unwithdraw(withdrawn, wanted);
    }
    close_withdrawn(taken->first, taken->second);
}

void Conn::close_withdrawn(const std::string& key, const Ask& ask) {
    reply(ask.id, closing_answer(ask));
    Json e = Json::object();
    e["type"] = "notice";
    e["kind"] = "withdrawn";
    e["request_id"] = key;
    e["message"] = "The agent no longer waits for this answer.";
    // A notice reaches the front end as kind and message only; the raw
    // document keeps the key, so the front end can close that one card.
    Json raw = Json::object();
    raw["request_id"] = key;
    emit(std::move(e), std::move(raw));
}

void Conn::cancel_asks() {
    std::map<std::string, Ask> open;
    {
        auto held = asks.lock();
        if (!held) return;
        open.swap(**held);
    }
    for (const auto& [key, ask] : open) reply(ask.id, closing_answer(ask));
}

bool Conn::switch_mode(const std::string& mode_id) {
    auto session = sid();
    if (!session) return false;
    Json params = Json::object();
    params["sessionId"] = *session;
    params["modeId"] = mode_id;
    if (!request("session/set_mode", std::move(params), limits.set_mode)) return false;
    mode_is(mode_id);
    emit(mode_event(mode_id));
    return true;
}

void Conn::role_notice(const std::string& text) {
    Json e = Json::object();
    e["type"] = "notice";
    e["kind"] = "role";
    e["message"] = text;
    emit(std::move(e));
}

void Conn::apply_guard(agents::Guard next) {
    Json stored(nullptr);
    if (auto held = modes.lock()) stored = **held;
    std::optional<std::string> current;
    if (const std::string* c = find_text(stored, "/currentModeId")) current = *c;

    std::optional<std::string> target;
    if (next.edits) {
        target = restrictive_mode(stored);
        if (target && current != target) {
            if (!switch_mode(*target)) {
                target.reset();
            } else if (auto held = mode_before_guard.lock(); held && !**held && current) {
                **held = *current;
            }
        }
    } else {
        std::optional<std::string> restore;
        if (auto held = mode_before_guard.lock()) restore = std::exchange(**held, std::nullopt);
        if (restore) (void)switch_mode(*restore);
    }

    if (!next.role.empty()) role_notice(agents::guard_text(next, target));
    if (auto held = guard.lock()) **held = std::move(next);
}

void Conn::output_ended() {
    ended.store(true);
    std::map<std::uint64_t, std::shared_ptr<Slot>> waiting;
    if (auto held = m_pending.lock()) waiting.swap(**held);
    for (auto& [id, slot] : waiting) slot->disconnect();

    std::vector<std::shared_ptr<Term>> open;
    if (auto held = terms.lock()) {
        for (const auto& [id, term] : **held) open.push_back(term);
    }
    for (const auto& term : open) term->kill();

    Json exit = Json::object();
    exit["type"] = "exit";
    exit["reason"] = end_text();
    emit(std::move(exit));

    bool current = false;
    if (auto held = conns().lock()) {
        auto it = (*held)->find(ws_session);
        current = it != (*held)->end() && it->second.get() == this;
    }
    // A session restarted under the same id is not ended by its old reader.
    if (current && registrable(ws_session)) queen_reg::ended(ws_session, std::nullopt);
}

void Conn::errors_open() {
    std::lock_guard lock(m_errors_mutex);
    m_errors_open = true;
}

void Conn::errors_closed() {
    std::lock_guard lock(m_errors_mutex);
    m_errors_open = false;
    m_errors_cv.notify_all();
}

void Conn::await_errors(std::chrono::milliseconds limit) {
    std::unique_lock lock(m_errors_mutex);
    if (m_errors_cv.wait_for(lock, limit, [&] { return !m_errors_open; })) return;
    // Without the wake the reader could block for as long as the holder lives.
    if (!m_errors_stop.valid()) return;
    const std::uint64_t one = 1;
    (void)!::write(m_errors_stop.get(), &one, sizeof one);
    m_errors_cv.wait(lock, [&] { return !m_errors_open; });
}

bool Conn::emit_written_update(std::string_view line, LineRoom room) {
    std::optional<std::string> envelope;
    {
        // An unusable tool table or session id is left to the general way.
        auto held = tools.lock();
        if (!held) return false;
        auto id = agent_session_id.lock();
        if (!id) return false;
        envelope = written_update_envelope(
            line, EnvelopeHead{.ws_session = ws_session, .agent_session_id = **id ? &***id : nullptr, .agent = agent},
            **held, room);
    }
    if (!envelope) return false;
    try {
        pass_written(sink, std::move(*envelope));
    } catch (...) {
        // An event that cannot be delivered is lost; the session goes on.
    }
    return true;
}

void Conn::handle_line(std::string_view line, LineRoom room) {
    if (sink_takes_written && emit_written_update(line, room)) return;
    Incoming msg = read_message(line);
    if (auto* answer = std::get_if<AnswerMsg>(&msg)) {
        deliver(answer->id, answer_outcome(answer->message));
        return;
    }
    if (auto* note = std::get_if<NotificationMsg>(&msg)) {
        if (note->method == "$/cancel_request") {
            withdraw_ask(note->params);
            return;
        }
        if (note->method != "session/update") return;
        Json update(nullptr);
        if (note->params.is_object()) {
            if (auto it = note->params.find("update"); it != note->params.end()) update = std::move(*it);
        }
        if (const std::string* kind = find_text(update, "/sessionUpdate"); kind && *kind == "current_mode_update") {
            const std::string* id = find_text(update, "/currentModeId");
            if (!id) id = find_text(update, "/modeId");
            if (id) mode_is(*id);
        }
        std::vector<Json> events;
        {
            auto held = tools.lock();
            if (!held) return;
            events = normalize_update(update, **held);
        }
        // An answer that was a refusal fails its turn, whatever the agent says of its end.
        for (const auto& e : events)
            if (const std::string* type = find_text(e, "/type"); type && *type == "error") refused.store(true);
        for (std::size_t i = 0; i < events.size(); ++i) {
            if (i + 1 == events.size()) {
                emit(std::move(events[i]), std::move(update));
            } else {
                emit(std::move(events[i]));
            }
        }
        return;
    }
    if (auto* req = std::get_if<RequestMsg>(&msg)) {
        auto self = shared_from_this();
        if (serving.fetch_add(1) >= kMaxAgentRequests) {
            serving.fetch_sub(1);
            reply(req->id, std::unexpected(RpcError{-32603, "Too many requests of the agent at once: this one was "
                                                             "not served. Try again when some have finished."}));
            return;
        }
        Json id = req->id;
        auto started = start_own("acp-" + req->method, [self, r = std::move(*req)]() mutable {
            struct Done {
                Conn& conn;
                ~Done() { conn.serving.fetch_sub(1); }
            } done{*self};
            self->on_request(r.id, r.method, std::move(r.params));
        });
        if (!started) {
            serving.fetch_sub(1);
            reply(id, std::unexpected(RpcError{-32603, "The client could not take this request: " +
                                                           started.error().message}));
        }
    }
}

Status start_thread(const std::string& name, std::function<void()> body) {
    try {
        std::thread t([name, body = std::move(body)] {
            try {
                body();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "acp: thread %s failed: %s\n", name.c_str(), e.what());
            } catch (...) {
                std::fprintf(stderr, "acp: thread %s failed\n", name.c_str());
            }
        });
        ::pthread_setname_np(t.native_handle(), name.substr(0, 15).c_str());
        t.detach();
        return {};
    } catch (const std::system_error& e) {
        return fail(os_error_text(e.code().value()));
    }
}

void read_loop(std::shared_ptr<Conn> conn, UniqueFd output) {
    LineSplitter lines;
    // Room after the bytes read, so that a line lying whole in the buffer
    // is parsed where it lies.
    std::vector<char> buf(kReadBytes + kLinePadding);
    const std::less<const char*> before;
    auto on_line = [&](std::string_view line) {
        const bool inside = !before(line.data(), buf.data()) && !before(buf.data() + kReadBytes, line.data() + line.size());
        conn->handle_line(line, inside ? LineRoom::Padded : LineRoom::Bare);
    };
    // Large reads from a larger pipe: a busy agent fills a pipe faster than
    // small reads empty it, and each time it finds the pipe full it blocks
    // and costs the reader a wake-up. A refusal leaves the pipe as it is,
    // and a pipe already larger is never shrunk.
    if (const int held = ::fcntl(output.get(), F_GETPIPE_SZ); held > 0 && held < kPipeBytes)
        (void)::fcntl(output.get(), F_SETPIPE_SZ, kPipeBytes);
    for (;;) {
        ssize_t n = ::read(output.get(), buf.data(), kReadBytes);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), on_line);
    }
    lines.finish(on_line);
    output.reset();
    // An agent that ends writes its last words to its error output as it
    // goes; a descendant still holding that stream open costs only this wait.
    conn->await_errors(std::chrono::milliseconds(500));
    conn->output_ended();
}

void read_errors(std::shared_ptr<Conn> conn, UniqueFd errors) {
    LineSplitter lines(kMaxStderrLineBytes);
    auto on_line = [&](std::string_view line) {
        std::string text = utf8::lossy(line);
        if (!text.empty() && text.back() == '\r') text.pop_back();
        auto held = conn->stderr_tail.lock();
        if (!held) return;
        (*held)->push_back(std::move(text));
        while ((*held)->size() > kStderrLines) (*held)->pop_front();
    };
    char buf[8192];
    bool stopping = false;
    std::size_t after_stop = 0;
    for (;;) {
        if (!stopping && conn->errors_stop_fd() >= 0) {
            pollfd p[2] = {{errors.get(), POLLIN, 0}, {conn->errors_stop_fd(), POLLIN, 0}};
            const int ready = ::poll(p, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            // Once woken, the reader no longer blocks: what the pipe holds is
            // still read, but a writer that keeps it full cannot hold the end.
            if (ready > 0 && (p[1].revents & POLLIN)) {
                stopping = true;
                const int flags = ::fcntl(errors.get(), F_GETFL);
                if (flags < 0 || ::fcntl(errors.get(), F_SETFL, flags | O_NONBLOCK) < 0) break;
            }
        }
        ssize_t n = ::read(errors.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line);
        // A descendant that goes on writing is not read for ever.
        if (stopping && (after_stop += static_cast<std::size_t>(n)) > kMaxStderrLineBytes) break;
    }
    lines.finish(on_line);
    conn->errors_closed();
}

Poisonable<ConnMap>& conns() {
    // Never destroyed: reader threads may still look at it while the process exits.
    static auto* registry = new Poisonable<ConnMap>();
    return *registry;
}

Result<std::shared_ptr<Conn>> conn(const std::string& ws_session) {
    auto held = conns().lock();
    if (!held) return fail(std::string(kPoisoned));
    auto it = (*held)->find(ws_session);
    if (it == (*held)->end()) return fail(std::string(kNotRunning));
    return it->second;
}

}  // namespace corvex::acp
