#include "app/shell_commands.hpp"

#include <cstdio>

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"

namespace corvex::app::shell_commands {

void register_commands(command::Registry& registry) {
    // There is no dock badge on this desktop; the count is still checked so
    // that a bad call is refused like everywhere else.
    registry.add("dock_badge", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::DockBadge::read(call));
        (void)a;
        return Json(nullptr);
    });

    registry.add("quick_look_close", [](command::Call&) -> Result<Json> { return Json(nullptr); });
}

}  // namespace corvex::app::shell_commands
