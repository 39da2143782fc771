#include "acp/seams.hpp"

#include <mutex>

namespace corvex::acp {

namespace {

std::mutex& seams_mutex() {
    static std::mutex m;
    return m;
}

Seams& installed_seams() {
    // Never destroyed: threads of a session may ask while the process exits.
    static auto* s = new Seams();
    return *s;
}

}  // namespace

Seams seams() {
    std::lock_guard lock(seams_mutex());
    return installed_seams();
}

void set_seams(Seams next) {
    std::lock_guard lock(seams_mutex());
    Seams& s = installed_seams();
    if (next.auto_allow) s.auto_allow = std::move(next.auto_allow);
    if (next.root_env) s.root_env = std::move(next.root_env);
    if (next.revoke_root) s.revoke_root = std::move(next.revoke_root);
    if (next.installed_bridge) s.installed_bridge = std::move(next.installed_bridge);
    if (next.bridge_label) s.bridge_label = std::move(next.bridge_label);
    if (next.client_call) s.client_call = std::move(next.client_call);
}

void reset_seams() {
    std::lock_guard lock(seams_mutex());
    installed_seams() = Seams{};
}

}  // namespace corvex::acp
