#include "gateway_state/commands.hpp"

#include "agents/models_catalog.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "gateway_state/decision.hpp"
#include "gateway_state/gateway_state.hpp"
#include "gateway_state/helper.hpp"

namespace corvex::gateway_state {

void install(const std::filesystem::path& data_dir) {
    init(data_dir);
    models_catalog::GatewayLink link;
    link.helper_command = [] { return helper_command(); };
    link.for_session = [](bool wanted, bool listed, const std::vector<std::string>& overrides,
                          const std::optional<std::string>& helper) {
        return to_decision(for_session(wanted, listed, overrides, helper.has_value()));
    };
    models_catalog::set_gateway(std::move(link));
}

void register_commands(command::Registry& registry) {
    registry.add("gateway_state", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::GatewayState::read(call));
        const bool fresh = a.force.value_or(false);
        return command::frame::fallback_value([fresh] { return card(fresh); }, failed());
    });
}

}  // namespace corvex::gateway_state
