/*
 * Connects the command registry to the worktree checks, the clean-up and the lifecycle file. Each
 * handler reads its arguments, calls the function that does the work and returns its result as
 * JSON; TRY and TRY_VOID pass an error on and end the handler early. The handlers that need the
 * application's state fetch it from the call first.
 */
#include "session_lifecycle/commands.hpp"

#include "app_state/app_state.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "pty/pty.hpp"
#include "rights/holder.hpp"
#include "rights/prune.hpp"
#include "rights/starts.hpp"
#include "session_lifecycle/checks.hpp"
#include "session_lifecycle/cleanup.hpp"
#include "session_lifecycle/lifecycle_file.hpp"
#include "session_lifecycle/process_tree.hpp"
#include "session_lifecycle/runner.hpp"

namespace corvex::session_lifecycle {

void register_commands(command::Registry& registry) {
    registry.add("session_cleanup", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto given, command::args::SessionCleanup::read(call));
        CleanupArgs a;
        a.folder = std::move(given.path);
        a.host = std::move(given.host);
        a.session = std::move(given.id);
        a.worktree = given.worktree;
        a.keep_branch = given.keep_branch;
        a.ports = given.ports;
        a.own = std::move(given.own);
        // Comes before the clean-up, so it has taken effect even when a script fails later.
        state->starts.end(a.session);
        for (const auto& [id, pid] : state->pty.pids()) {
            // The session's own terminal must stay out of this list. The scripts look in skip
            // before own, so an id in both would count as foreign.
            if (id != a.session) a.skip.push_back(pid);
        }
        TRY(auto done, cleanup_at(a));
        // Must follow the clean-up, which fills close_answer only when the worktree was removed.
        // The text is used here because to_json leaves it out.
        rights::drop_build_later(state->data_dir, on_host(a.host), done.close_answer);
        return done.to_json();
    });

    registry.add("session_merged", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SessionMerged::read(call));
        TRY(auto state, merged_at(a.host, a.path, a.id));
        return Json(std::move(state));
    });

    registry.add("session_rework", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::SessionRework::read(call));
        Rework r;
        r.main = std::move(a.main);
        r.branch = std::move(a.branch);
        r.tip = std::move(a.tip);
        r.made = std::move(a.made);
        TRY_VOID(rework_at(a.host, a.path, r, a.id));
        return Json(nullptr);
    });

    registry.add("lifecycle_load", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        // Loading and saving both use the folder that holds the workspace file; they must stay the
        // same or saved data would not be found.
        TRY(auto loaded, lifecycle_load(state->workspace_file.parent_path()));
        return loaded.to_json();
    });

    registry.add("lifecycle_save", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::LifecycleSave::read(call));
        TRY_VOID(lifecycle_save(state->workspace_file.parent_path(), a.json));
        return Json(nullptr);
    });

    registry.add("lifecycle_own", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::LifecycleOwn::read(call));
        auto pid = state->pty.live_local_pid(a.id);
        // No live local process is an ordinary case and gives an empty list, not an error.
        if (!pid) return Json::array();
        return Json(tree_now(*pid));
    });
}

}  // namespace corvex::session_lifecycle
