/*
 * Registers the command that plans turning task pickup on; unreadable arguments end the call
 * early, and the frame also gets the plan parsed from a failed, empty run as its fallback.
 */
#include "tasks/commands.hpp"

#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "tasks/worker.hpp"

namespace corvex::tasks {

void register_commands(command::Registry& registry) {
    registry.add("worker_turn_on_plan", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::WorkerTurnOnPlan::read(call));
        return command::frame::fallback_value([cwd = a.cwd] { return worker_turn_on_plan(cwd); },
                                              parse_turn_on_plan(false, ""));
    });
}

}  // namespace corvex::tasks
