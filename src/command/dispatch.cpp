/*
 * Turns a command name and payload into one answer. The name is looked up in an index over the
 * command table, its handler comes from the registry, and `run_call` builds the `Call` and passes
 * the handler's result to a `OnceReply`. Sync commands do all this on the caller's thread before
 * `dispatch` returns; the others run as a task on the shared pool. Exceptions from a handler
 * become error answers, so the caller sees a `Result` either way.
 */
#include "command/dispatch.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "command/registry.hpp"
#include "command/task_pool.hpp"

namespace corvex::command {
namespace {

// Built on the first lookup and kept from then on. Keys and pointers refer into the command
// table's own rows, so those must stay in place; for a repeated name, `emplace` keeps the first
// row.
const std::unordered_map<std::string_view, const CommandRow*>& command_index() {
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandRow*> m;
        for (const CommandRow& row : command_table()) m.emplace(row.name, &row);
        return m;
    }();
    return index;
}

// Settles one call exactly once: a second answer is dropped with a log line,
// and a call that is never answered (its task lost) is answered with an error
// when the last holder lets go.
class OnceReply {
public:
    OnceReply(std::string name, Reply reply) : m_name(std::move(name)), m_reply(std::move(reply)) {}
    OnceReply(const OnceReply&) = delete;
    OnceReply& operator=(const OnceReply&) = delete;

    ~OnceReply() {
        if (!m_sent.load()) {
            send(fail(fmt::format("The command {} ended without an answer. Try again.", m_name)));
        }
    }

    void send(Result<Json> answer) {
        // The exchange marks and tests in one step, so of two threads answering together just one
        // reaches `m_reply`.
        if (m_sent.exchange(true)) {
            std::fprintf(stderr, "[dispatch] a second answer to %s was dropped\n", m_name.c_str());
            return;
        }
        // Nothing may escape here: `send` also runs from the destructor, where a leaving exception
        // would end the process. The call counts as answered even when delivery throws.
        try {
            m_reply(std::move(answer));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "[dispatch] delivering the answer to %s failed: %s\n", m_name.c_str(), e.what());
        } catch (...) {
            std::fprintf(stderr, "[dispatch] delivering the answer to %s failed\n", m_name.c_str());
        }
    }

private:
    std::string m_name;
    Reply m_reply;
    std::atomic<bool> m_sent{false};
};

}  // namespace

const CommandRow* find_command(std::string_view name) {
    const auto& index = command_index();
    auto it = index.find(name);
    return it == index.end() ? nullptr : it->second;
}

// What a call needs after the dispatcher returns; shared with running tasks so
// that they stay valid if the dispatcher goes first.
struct Context {
    // Keeps the handler pointers taken from it usable by tasks still queued or running.
    std::shared_ptr<const Registry> registry;
    Host* host;
    PanicRecorder recorder;
    // Atomic because `manage` may store a state while pool threads load it.
    std::atomic<std::shared_ptr<AppState>> state;
};

struct Dispatcher::Impl {
    std::shared_ptr<Context> context;
};

namespace {

Result<Json> run_handler(const Handler* handler, Call& call, PanicRecorder recorder) {
    const auto record_panic = [recorder](std::string_view message, const std::string& where) noexcept {
        if (recorder) recorder(message, where);
    };
    // The name is in the table, but no handler was found for it or there is no registry.
    if (!handler) return fail(std::string(NOT_AVAILABLE));
    try {
        return (*handler)(call);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[dispatch] %s threw: %s\n", call.name().c_str(), e.what());
        record_panic(e.what(), "command " + call.name());
        return fail(fmt::format("The app hit an internal error while running {}. Try again; if it keeps happening, "
                                "restart the app.",
                                call.name()),
                    e.what());
    } catch (...) {
        std::fprintf(stderr, "[dispatch] %s threw an unknown exception\n", call.name().c_str());
        record_panic("an exception of unknown type", "command " + call.name());
        return fail(fmt::format("The app hit an internal error while running {}. Try again; if it keeps happening, "
                                "restart the app.",
                                call.name()));
    }
}

void run_call(const Context& ctx, const Handler* handler, std::string name, Payload payload, OnceReply& reply) {
    // The state is read when the call starts, not when it is queued, so a waiting task sees a
    // state given to `manage` in the meantime.
    Call call(std::move(name), std::move(payload), ctx.state.load(), ctx.host);
    reply.send(run_handler(handler, call, ctx.recorder));
}

}  // namespace

Dispatcher::Dispatcher(std::shared_ptr<const Registry> registry, Host* host, PanicRecorder recorder)
    : m_impl(std::make_unique<Impl>()) {
    m_impl->context = std::make_shared<Context>();
    m_impl->context->registry = std::move(registry);
    m_impl->context->host = host;
    m_impl->context->recorder = recorder;
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::manage(std::shared_ptr<AppState> state) { m_impl->context->state.store(std::move(state)); }

bool Dispatcher::dispatch(const std::string& name, Payload payload, Reply reply) {
    const CommandRow* row = find_command(name);
    if (!row) return false;  // the reply is dropped unanswered; the shell answers "not found"

    const auto& ctx = m_impl->context;
    const Handler* handler = ctx->registry ? ctx->registry->find(name) : nullptr;
    // Made only once the name is known, since its destructor would otherwise answer an unknown
    // name too. Shared, so that this function can still answer if the task does not start.
    auto once = std::make_shared<OnceReply>(name, std::move(reply));

    if (row->kind == CommandKind::Sync) {
        run_call(*ctx, handler, name, std::move(payload), *once);
        return true;
    }

    // A command without parameters never looks at its payload: drop it now.
    if (row->args == CommandArgs::None) payload = Json::object();
    // The task copies the `ctx` pointer, not the reference, and so holds the context itself.
    Status started = TaskPool::shared().spawn(
        [ctx, handler, name, payload = std::move(payload), once]() mutable {
            run_call(*ctx, handler, std::move(name), std::move(payload), *once);
        });
    // A refused task still counts as dispatched: the caller gets true, and the pool's error
    // arrives through the reply.
    if (!started) once->send(std::unexpected(started.error()));
    return true;
}

}  // namespace corvex::command
