/*
 * Forwards each call to a function slot that can be filled at run time, or to a built-in fallback
 * while that slot is empty. One mutex guards the slots. Each forwarder copies them under the lock
 * and calls the copy after releasing it, so an installed function may run long or call back into
 * this namespace without deadlocking.
 */
#include "orchestrator/orchestrator_link.hpp"

#include <mutex>

#include <nlohmann/json.hpp>

#include "agents/session_ids.hpp"

namespace corvex::orchestrator_link {
namespace {

std::mutex g_mutex;
Provider g_provider;

Provider current() {
    std::lock_guard lock(g_mutex);
    return g_provider;
}

}  // namespace

void install(Provider provider) {
    std::lock_guard lock(g_mutex);
    // An empty member leaves the slot as it was, so several installs can each fill a part; only
    // reset() empties one.
    if (provider.tools) g_provider.tools = std::move(provider.tools);
    if (provider.authorize) g_provider.authorize = std::move(provider.authorize);
    if (provider.expect) g_provider.expect = std::move(provider.expect);
    if (provider.forget) g_provider.forget = std::move(provider.forget);
    if (provider.registration_ended) g_provider.registration_ended = std::move(provider.registration_ended);
}

void reset() {
    std::lock_guard lock(g_mutex);
    g_provider = {};
}

Json tools() {
    auto p = current();
    return p.tools ? p.tools() : Json::array();
}

std::optional<std::string> authorize(CallerKind kind, std::string_view tool) {
    auto p = current();
    if (p.authorize) return p.authorize(kind, tool);
    if (kind == CallerKind::Queen) return std::nullopt;
    return std::string("This tool is not open to this caller.");
}

std::optional<std::string> expect(std::string_view session, CallerKind kind) {
    auto p = current();
    if (p.expect) return p.expect(session, kind);
    // Without a registry only the form of the id is checked.
    if (!agents::valid_session_id(session)) return std::string("invalid session id");
    return std::nullopt;
}

void forget(std::string_view session) {
    auto p = current();
    if (p.forget) p.forget(session);
}

void registration_ended(std::string_view session) {
    auto p = current();
    if (p.registration_ended) p.registration_ended(session);
}

}  // namespace corvex::orchestrator_link
