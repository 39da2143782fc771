/*
 * Registers the two memory commands, each of which reads its arguments, settles which folder is
 * meant and hands the work to `list_at` or `forget` inside `value_or_error`. A failed argument,
 * state or place lookup returns before that work begins.
 */
#include "memory/commands.hpp"

#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "memory/memory.hpp"

namespace corvex::memory {

void register_commands(command::Registry& registry) {
    registry.add("queen_memory", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::QueenMemory::read(call));
        TRY(auto state, call.state());
        TRY(auto at, command::frame::place(a.host));
        std::string folder;
        if (at.here()) {
            // Here the folder comes from the app state, and any `cwd` sent along is ignored.
            folder = utf8::lossy(state->queen_dir.native());
        } else {
            if (!a.cwd || utf8::trim(*a.cwd).empty()) return fail("a host needs the Orchestrator's folder there");
            folder = *a.cwd;
        }
        // The captures are copies, so the work does not depend on this handler's locals. A missing
        // `force` means false.
        return command::frame::value_or_error(
            [alias = at.alias(), folder, force = a.force, handoff = a.handoff]() -> Result<Json> {
                return list_at(alias, folder, force.value_or(false), handoff);
            });
    });

    registry.add("queen_memory_forget", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::QueenMemoryForget::read(call));
        TRY(auto state, call.state());
        // There is no host argument: a removal concerns this computer's folder only.
        const std::string folder = utf8::lossy(state->queen_dir.native());
        return command::frame::value_or_error([folder, category = a.category, key = a.key]() -> Result<Json> {
            TRY(auto said, forget(folder, category, key));
            return Json(said);
        });
    });
}

}  // namespace corvex::memory
