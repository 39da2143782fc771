#include "cloud_commands/logbook_commands.hpp"

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/utf8.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "logbook/logbook.hpp"
#include "logbook/query.hpp"

namespace corvex::cloud_commands {

void register_logbook_commands(command::Registry& registry) {
    registry.add("logbook_query", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        logbook::Filter filter;
        TRY(filter.since, call.opt_arg<std::int64_t>("since"));
        TRY(filter.until, call.opt_arg<std::int64_t>("until"));
        TRY(filter.project, call.opt_arg<std::string>("project"));
        TRY(filter.session, call.opt_arg<std::string>("session"));
        TRY(filter.query, call.opt_arg<std::string>("query"));
        TRY(filter.limit, call.opt_arg<std::uint64_t>("limit"));
        TRY(filter.kind, call.opt_arg<std::string>("kind"));
        TRY(filter.conv, call.opt_arg<std::string>("conv"));
        TRY(filter.not_conv, call.opt_arg<std::string>("notConv"));
        const auto folder = logbook::logbook_dir(state->workspace_file);
        return command::frame::value_or_error([folder, filter]() -> Result<Json> { return logbook::query(folder, filter); });
    });

    registry.add("logbook_memory", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto force, call.opt_arg<bool>("force"));
        const std::string folder = utf8::lossy(state->queen_dir.native());
        return command::frame::value_or_error(
            [folder, force = force.value_or(false)]() -> Result<Json> { return logbook::memory(folder, force); });
    });
}

}  // namespace corvex::cloud_commands
