#include "attach/binary.hpp"
#include "rights/commands.hpp"

#include <nlohmann/json.hpp>

#include "agents/blocking.hpp"
#include "attach/hook_check.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "companion/instance.hpp"
#include "rights/worktree_commands.hpp"

namespace corvex::rights {

Json local_status() {
    Json out = Json::object();
    out["known"] = true;
    // The companion program as the gateway attachment would find it.
    auto companion = attach::binary();
    if (!companion) {
        out["ok"] = false;
        out["why"] = "Corvex wasn't found on this computer.";
        return out;
    }
    const bool ok = attach::local_hook_ok(*companion);
    out["ok"] = ok;
    out["why"] = ok ? "" : "This computer's Corvex has no `cor-vex hook rights`.";
    return out;
}

void register_commands(command::Registry& registry) {
    register_worktree_commands(registry);
    registry.add("rights_status", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RightsStatus::read(call));
        if (a.host && !a.host->empty() && *a.host != "local") return Json{{"known", false}};
        auto status = agents::blocking::run<Json>([]() -> Result<Json> { return local_status(); });
        if (status) return std::move(*status);
        Json out = Json::object();
        out["known"] = false;
        out["why"] = status.error().message;
        return out;
    });
}

}  // namespace corvex::rights
