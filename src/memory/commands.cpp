#include "memory/commands.hpp"

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/utf8.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "memory/memory.hpp"

namespace corvex::memory {

void register_commands(command::Registry& registry) {
    registry.add("queen_memory", [](command::Call& call) -> Result<Json> {
        TRY(auto force, call.opt_arg<bool>("force"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto cwd, call.opt_arg<std::string>("cwd"));
        TRY(auto handoff, call.opt_arg<std::string>("handoff"));
        TRY(auto state, call.state());
        TRY(auto at, command::frame::place(host));
        std::string folder;
        if (at.here()) {
            folder = utf8::lossy(state->queen_dir.native());
        } else {
            if (!cwd || utf8::trim(*cwd).empty()) return fail("a host needs the Orchestrator's folder there");
            folder = *cwd;
        }
        return command::frame::value_or_error([alias = at.alias(), folder, force, handoff]() -> Result<Json> {
            return list_at(alias, folder, force.value_or(false), handoff);
        });
    });

    registry.add("queen_memory_forget", [](command::Call& call) -> Result<Json> {
        TRY(auto category, call.arg<std::string>("category"));
        TRY(auto key, call.arg<std::string>("key"));
        TRY(auto state, call.state());
        const std::string folder = utf8::lossy(state->queen_dir.native());
        return command::frame::value_or_error([folder, category, key]() -> Result<Json> {
            TRY(auto said, forget(folder, category, key));
            return Json(said);
        });
    });
}

}  // namespace corvex::memory
