// The slot of the health page's facts owned above the gateway.
#include "gateway/health.hpp"

#include <mutex>

namespace corvex::health {
namespace {

std::mutex g_facts_mutex;
Facts g_facts;

// A copy taken under the lock, so a reader never calls a provider while
// holding it and a later `set_facts` cannot pull one from under a call.
Facts held_facts() {
    std::lock_guard lock(g_facts_mutex);
    return g_facts;
}

}  // namespace

void set_facts(Facts given) {
    std::lock_guard lock(g_facts_mutex);
    g_facts = std::move(given);
}

Proxy proxy_facts() {
    const Facts f = held_facts();
    return f.proxy ? f.proxy() : Proxy{};
}

bool claude_names_companion() {
    const Facts f = held_facts();
    return f.claude_names_companion && f.claude_names_companion();
}

}  // namespace corvex::health
