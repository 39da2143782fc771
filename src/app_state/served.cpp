/*
 * Keeps one process-wide weak reference to the application state behind a mutex; `serve`
 * overwrites it, and `served` turns it into a shared hold or null.
 */
#include "app_state/served.hpp"

#include <mutex>

namespace corvex::app_state {
namespace {

std::mutex g_served_mutex;
std::weak_ptr<const app::AppState> g_served;  // guarded by g_served_mutex

}  // namespace

void serve(const std::shared_ptr<const app::AppState>& state) {
    std::lock_guard lock(g_served_mutex);
    g_served = state;
}

std::shared_ptr<const app::AppState> served() {
    std::lock_guard lock(g_served_mutex);
    return g_served.lock();
}

}  // namespace corvex::app_state
