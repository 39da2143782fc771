#include "app/shell_commands.hpp"

#include <cstdint>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "app/code.hpp"
#include "app/call.hpp"
#include "app/registry.hpp"

namespace corvex::app::shell_commands {

void register_commands(Registry& registry) {
    // There is no dock badge on this desktop; the count is still checked so
    // that a bad call is refused like everywhere else.
    registry.add("dock_badge", [](Call& call) -> Result<Json> {
        TRY(auto count, call.arg<std::uint32_t>("count"));
        (void)count;
        return Json(nullptr);
    });

    registry.add("quick_look_close", [](Call&) -> Result<Json> { return Json(nullptr); });

    registry.add("code_unsaved", [](Call& call) -> Result<Json> {
        TRY(auto n, call.arg<std::uint32_t>("n"));
        code::UNSAVED.store(n, std::memory_order_relaxed);
        return Json(nullptr);
    });

    // Quitting from the editor's own dialog: the unsaved files were dealt with
    // there, so the exit must not be held again.
    registry.add("code_quit", [](Call& call) -> Result<Json> {
        code::UNSAVED.store(0, std::memory_order_relaxed);
        if (Host* host = call.host()) {
            host->request_exit(0);
        } else {
            std::fputs("[code_quit] no application to end\n", stderr);
        }
        return Json(nullptr);
    });
}

}  // namespace corvex::app::shell_commands
