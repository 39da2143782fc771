/*
 * Registers three commands that answer in JSON. Each handler reads its arguments or state from the
 * call and returns early with the error if that fails. The mode offer is worked out on the
 * blocking pool and decided by a function that reads no files itself.
 */
#include <nlohmann/json.hpp>

#include "agents/blocking.hpp"
#include "app_state/app_state.hpp"
#include "attach/binary.hpp"
#include "attach/existing.hpp"
#include "attach/registers.hpp"
#include "attach/sweep.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"

namespace corvex::attach {

// Replace is refused only when both flags are false; either one alone gives the default offer,
// which has no reason text.
ModeOffer mode_offer(bool own_server, bool installed) {
    if (own_server || installed) return {};
    return {.replace = false, .why = "Install Corvex on this computer to use Replace."};
}

void register_commands(command::Registry& registry) {
    registry.add("refresh_session_settings", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY_VOID(write_session_settings(*state));
        return Json(nullptr);
    });
    registry.add("corvex_attach", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CorvexAttach::read(call));
        auto report = report_of(a.id);
        // An id without a report answers null, not an error.
        if (!report) return Json(nullptr);
        return report->to_json();
    });
    registry.add("corvex_mode_offer", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::CorvexModeOffer::read(call));
        // The check reads several files, so it runs on the blocking pool with its own copy of the
        // folder.
        auto offer = agents::blocking::run<ModeOffer>([cwd = a.cwd]() -> Result<ModeOffer> {
            const Existing mine = existing(hooks::claude_config_dir(), claude_json_path(), cwd);
            return mode_offer(mine.mcp_scope.has_value(), binary().has_value());
        });
        // A failed check does not hold Replace back.
        const ModeOffer answer = offer ? *offer : ModeOffer{};
        Json out = Json::object();
        out["replace"] = answer.replace;
        out["why"] = answer.why;
        return out;
    });
}

}  // namespace corvex::attach
