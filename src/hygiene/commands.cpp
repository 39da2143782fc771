#include "hygiene/commands.hpp"

#include <chrono>

#include "app_state/app_state.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "hygiene/janitor.hpp"
#include "hygiene/records.hpp"
#include "hygiene/retire.hpp"
#include "pty/pty.hpp"

namespace corvex::hygiene {

void register_commands(command::Registry& registry) {
    registry.add("hygiene_tick", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto machines, call.arg<std::vector<MachineKeep>>("machines"));
        TRY(auto sessions, call.opt_arg<std::vector<std::string>>("sessions"));
        TermProcs terms = state->pty.pids();
        std::set<std::string> live;
        for (const auto& [id, pid] : terms) live.insert(id);
        return tick(state->data_dir, machines, sessions.value_or(std::vector<std::string>{}), terms, live, now_ms());
    });

    registry.add("hygiene_retire_session", [](command::Call& call) -> Result<Json> {
        TRY(auto name, call.opt_arg<std::string>("machine"));
        TRY(auto session, call.arg<std::string>("session"));
        TRY(auto keep, call.arg<std::vector<Use>>("keep"));
        TRY(auto closed_at, call.opt_arg<std::uint64_t>("closedAt"));
        const auto clock = timing().now;
        const auto began = clock();
        auto on = machine(name);
        auto outcome = retire_session(*on, session, keep, closed_at.value_or(now_ms()));
        Json out = Json::object();
        out["retired"] = outcome.retired;
        out["failed"] = outcome.failed.size();
        out["skipped"] = outcome.error ? Json(*outcome.error) : Json(nullptr);
        out["ms"] = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock() - began).count());
        return out;
    });
}

}  // namespace corvex::hygiene
