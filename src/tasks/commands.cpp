#include "tasks/commands.hpp"

#include "app/frame.hpp"
#include "app/registry.hpp"
#include "tasks/worker.hpp"

namespace corvex::tasks {

void register_commands(app::Registry& registry) {
    registry.add("worker_turn_on_plan", [](app::Call& call) -> Result<Json> {
        TRY(auto cwd, call.arg<std::string>("cwd"));
        return app::frame::fallback_value([cwd] { return worker_turn_on_plan(cwd); }, parse_turn_on_plan(false, ""));
    });
}

}  // namespace corvex::tasks
