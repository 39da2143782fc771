#include "acp/seams.hpp"

#include "base/slot.hpp"

namespace corvex::acp {

namespace {

// Empty members are the stand-ins (see the header).
Slot<Seams> g_seams{"acp/seams", Seams{}};

}  // namespace

Seams seams() { return g_seams.get(); }

// Only the wiring (once, at start-up) and tests fill it, never two at once.
void set_seams(Seams next) {
    Seams s = g_seams.get();
    if (next.auto_allow) s.auto_allow = std::move(next.auto_allow);
    if (next.root_env) s.root_env = std::move(next.root_env);
    if (next.revoke_root) s.revoke_root = std::move(next.revoke_root);
    if (next.installed_bridge) s.installed_bridge = std::move(next.installed_bridge);
    if (next.bridge_label) s.bridge_label = std::move(next.bridge_label);
    if (next.client_call) s.client_call = std::move(next.client_call);
    g_seams.fill(std::move(s));
}

void reset_seams() { g_seams.reset(); }

}  // namespace corvex::acp
