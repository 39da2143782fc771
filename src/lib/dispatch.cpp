// A small dispatcher for the commands the shell itself registers, until the
// full command table lands.
#include "lib/dispatch.hpp"

#include <array>
#include <cstdio>
#include <thread>

#include <nlohmann/json.hpp>

#include "lib/registry.hpp"

namespace corvex::lib {

namespace {

// The size is written out, so a sixth row needs it raised to compile, while a removed row without
// a lower size leaves an empty one at the end.
constexpr std::array<CommandRow, 5> ROWS{{
    {"computer_name", CommandKind::Async, 27},
    {"open_link", CommandKind::Async, 35},
    {"open_view_link", CommandKind::Sync, 1},
    {"restart_app", CommandKind::Sync, 2},
    {"window_ground", CommandKind::Sync, 2},
}};

}  // namespace

std::span<const CommandRow> command_table() { return ROWS; }

struct Dispatcher::Impl {
    std::shared_ptr<const Registry> registry;
    Host* host = nullptr;
    std::shared_ptr<AppState> state;
};

Dispatcher::Dispatcher(std::shared_ptr<const Registry> registry, Host* host) : m_impl(std::make_unique<Impl>()) {
    m_impl->registry = std::move(registry);
    m_impl->host = host;
}

Dispatcher::~Dispatcher() = default;

void Dispatcher::manage(std::shared_ptr<AppState> state) { m_impl->state = std::move(state); }

// False means the name has no row and the reply was never called; true means the reply has been
// handed on, even if only to carry an error.
bool Dispatcher::dispatch(const std::string& name, Payload payload, Reply reply) {
    const CommandRow* row = nullptr;
    for (const auto& r : ROWS) {
        if (r.name == name) row = &r;
    }
    if (!row) return false;
    const Handler* handler = m_impl->registry ? m_impl->registry->find(name) : nullptr;
    // Captures copies, so a detached run does not touch the Dispatcher. The handler and host are
    // plain pointers, and what they point to must outlive the run.
    auto run = [name, handler, state = m_impl->state, host = m_impl->host](Payload p, Reply r) {
        if (!handler) return r(fail("This command is not available in this build yet."));
        Call call(name, std::move(p), state, host);
        r((*handler)(call));
    };
    if (row->kind == CommandKind::Sync) {
        run(std::move(payload), std::move(reply));
    } else {
        std::thread(run, std::move(payload), std::move(reply)).detach();
    }
    return true;
}

}  // namespace corvex::lib
