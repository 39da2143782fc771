#include "tasks/commands.hpp"

#include "command/frame.hpp"
#include "command/registry.hpp"
#include "tasks/worker.hpp"

namespace corvex::tasks {

void register_commands(command::Registry& registry) {
    registry.add("worker_turn_on_plan", [](command::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        return command::frame::fallback_value([cwd] { return worker_turn_on_plan(cwd); }, parse_turn_on_plan(false, ""));
    });
}

}  // namespace corvex::tasks
