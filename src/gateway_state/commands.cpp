/*
 * Stores the data folder at start-up and answers the `gateway_state` command with `card`, where a
 * missing `force` counts as false and `failed()` is passed along as the fallback value.
 */
#include "gateway_state/commands.hpp"

#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "gateway_state/gateway_state.hpp"
#include "gateway_state/helper.hpp"

namespace corvex::gateway_state {

void install(const std::filesystem::path& data_dir) { init(data_dir); }

void register_commands(command::Registry& registry) {
    registry.add("gateway_state", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GatewayState::read(call));
        const bool fresh = a.force.value_or(false);
        return command::frame::fallback_value([fresh] { return card(fresh); }, failed());
    });
}

}  // namespace corvex::gateway_state
