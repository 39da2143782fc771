#include "cloud_commands/run_commands.hpp"

#include <cstdint>

#include "cloud/cloud_runs.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"

namespace corvex::cloud_commands {
namespace {

Json on_pool(std::function<Json()> work) {
    return command::frame::failure_document(std::move(work), command::frame::error_document);
}

}  // namespace

void register_run_commands(command::Registry& registry) {
    registry.add("cloud_run_caps", [](command::Call&) -> Result<Json> { return on_pool([] { return cloud_runs::caps(); }); });
    registry.add("cloud_run_list", [](command::Call&) -> Result<Json> { return on_pool([] { return cloud_runs::list(); }); });

    registry.add("cloud_run_start", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        TRY(auto task, call.arg<std::string>("task"));
        TRY(auto agent, call.arg<std::string>("agent"));
        TRY(auto access, call.arg<std::string>("access"));
        TRY(auto computer, call.opt_arg<std::string>("computer"));
        TRY(auto yes, call.arg<bool>("yes"));
        return on_pool([=] { return cloud_runs::start(cwd, task, agent, access, computer, yes); });
    });

    registry.add("cloud_run_status", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        return on_pool([id] { return cloud_runs::status(id); });
    });
    registry.add("cloud_run_events", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto since, call.opt_arg<std::uint64_t>("since"));
        return on_pool([id, since] { return cloud_runs::events(id, since); });
    });
    registry.add("cloud_run_stop", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        return on_pool([id] { return cloud_runs::stop(id); });
    });
    registry.add("cloud_run_fetch", [](command::Call& call) -> Result<Json> {
        TRY(auto id, call.arg<std::string>("id"));
        return on_pool([id] { return cloud_runs::fetch(id); });
    });
}

}  // namespace corvex::cloud_commands
