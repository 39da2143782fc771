/*
 * Registers two handlers that turn call arguments into janitor work and its outcome into JSON. The
 * pass works from the app state's terminals and data folder, while retiring a session needs just
 * the machine named in the arguments.
 */
#include "hygiene/commands.hpp"

#include <chrono>

#include "app_state/app_state.hpp"
#include "command/args.hpp"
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
        TRY(auto a, command::args::HygieneTick<MachineKeep>::read(call));
        TermProcs terms = state->pty.pids();
        // Sessions with a terminal right now: a queued tmux end for one of these ids is dropped,
        // not run.
        std::set<std::string> live;
        for (const auto& [id, pid] : terms) live.insert(id);
        return tick(state->data_dir, a.machines, a.sessions.value_or(std::vector<std::string>{}), terms, live,
                    now_ms());
    });

    registry.add("hygiene_retire_session", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::HygieneRetireSession<Use>::read(call));
        const auto clock = timing().now;
        const auto began = clock();
        auto on = machine(a.machine);
        auto outcome = retire_session(*on, a.session, a.keep, a.closed_at.value_or(now_ms()));
        Json out = Json::object();
        out["retired"] = outcome.retired;
        out["failed"] = outcome.failed.size();
        // Null unless retire_session reported an error; failures of single workers are counted in
        // "failed" instead.
        out["skipped"] = outcome.error ? Json(*outcome.error) : Json(nullptr);
        out["ms"] = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(clock() - began).count());
        return out;
    });
}

}  // namespace corvex::hygiene
