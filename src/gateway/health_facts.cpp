// The slot of the health page's facts owned above the gateway.
#include "gateway/health.hpp"

#include "base/slot.hpp"

namespace corvex::health {
namespace {

// Empty members: no proxy running, Claude Code not naming the companion.
// The getter copies, so a reader never calls a provider under the slot's
// lock and a later fill cannot pull one from under a call.
Slot<Facts> g_facts{"gateway/health_facts", Facts{}};

}  // namespace

void set_facts(Facts given) { g_facts.fill(std::move(given)); }

Proxy proxy_facts() {
    const Facts f = g_facts.get();
    return f.proxy ? f.proxy() : Proxy{};
}

bool claude_names_companion() {
    const Facts f = g_facts.get();
    return f.claude_names_companion && f.claude_names_companion();
}

}  // namespace corvex::health
