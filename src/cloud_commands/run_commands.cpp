/*
 * Registers the cloud-run commands, each of which forwards to one `cloud_runs` function. Arguments
 * are read before the work is queued, so unreadable ones come back as an error, while a failure of
 * the work itself becomes an error document through `on_pool`.
 */
#include "cloud_commands/run_commands.hpp"

#include <cstdint>

#include "cloud/cloud_runs.hpp"
#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"

namespace corvex::cloud_commands {
namespace {

// The one place that fixes the failure form for these commands; a command that bypassed it would
// need to name its own.
Json on_pool(std::function<Json()> work) {
    return command::frame::failure_document(std::move(work), command::frame::error_document);
}

}  // namespace

void register_run_commands(command::Registry& registry) {
    registry.add("cloud_run_caps", [](command::Call&) -> Result<Json> { return on_pool([] { return cloud_runs::caps(); }); });
    registry.add("cloud_run_list", [](command::Call&) -> Result<Json> { return on_pool([] { return cloud_runs::list(); }); });

    registry.add("cloud_run_start", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudRunStart::read(call));
        // `[=]` copies the whole of `a` into the closure, so the work owns its arguments after
        // this handler has returned.
        return on_pool([=] { return cloud_runs::start(a.cwd, a.task, a.agent, a.access, a.computer, a.yes); });
    });

    registry.add("cloud_run_status", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudRunStatus::read(call));
        return on_pool([id = a.id] { return cloud_runs::status(id); });
    });
    registry.add("cloud_run_events", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudRunEvents::read(call));
        // `since` goes on as it was read; no default is filled in here.
        return on_pool([id = a.id, since = a.since] { return cloud_runs::events(id, since); });
    });
    registry.add("cloud_run_stop", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudRunStop::read(call));
        return on_pool([id = a.id] { return cloud_runs::stop(id); });
    });
    registry.add("cloud_run_fetch", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CloudRunFetch::read(call));
        return on_pool([id = a.id] { return cloud_runs::fetch(id); });
    });
}

}  // namespace corvex::cloud_commands
