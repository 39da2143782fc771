/*
 * Hands a script to the installed runner, or to `remote::run` when none is set, and turns each way
 * a run can fail into one error sentence.
 */
#include "roles/host_run.hpp"

#include <mutex>

#include <fmt/format.h>

#include "remote/runner.hpp"

namespace corvex::roles {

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
        // Held just for the copy, so a long script blocks neither other runs nor
        // `set_host_runner`.
        std::lock_guard lock(g_mutex);
        runner = g_runner;
    }
    if (runner) return runner(alias, script, limit);
    const std::string host(alias);
    auto ran = remote::run(host, std::string(script), limit);
    if (!ran) return fail(ran.error());
    // Tested before `ok`, so that ssh's own failure gets its explanation, not the general sentence
    // below.
    if (ran->code == 255) return fail(remote::explain(host, ran->err));
    if (!ran->ok) {
        return fail(fmt::format("The script on {} failed ({}).", host,
                                ran->err.empty() ? "exit " + std::to_string(ran->code.value_or(-1)) : ran->err));
    }
    return std::move(ran->out);
}

}  // namespace corvex::roles
