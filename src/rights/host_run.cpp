/*
 * Keeps one process-wide runner behind a mutex and forwards each host script to it, or fails when
 * none is installed.
 */
#include "rights/host_run.hpp"

#include <mutex>

namespace corvex::rights {

namespace {

std::mutex g_mutex;
HostRunner g_runner;

}  // namespace

void set_host_runner(HostRunner runner) {
    std::lock_guard lock(g_mutex);
    g_runner = std::move(runner);
}

Result<std::string> run_on_host(std::string_view alias, std::string_view script, std::chrono::seconds limit) {
    HostRunner runner;
    {
        // The copy lets a long run proceed without holding the lock.
        std::lock_guard lock(g_mutex);
        runner = g_runner;
    }
    if (!runner) return fail("Remote hosts are not part of this build yet.");
    return runner(alias, script, limit);
}

}  // namespace corvex::rights
