#include "session_lifecycle/commands.hpp"

#include "app_state/app_state.hpp"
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
        CleanupArgs a;
        TRY(a.folder, call.arg<std::string>("path"));
        TRY(a.host, call.opt_arg<std::string>("host"));
        TRY(a.session, call.arg<std::string>("id"));
        TRY(a.worktree, call.arg<bool>("worktree"));
        TRY(a.keep_branch, call.arg<bool>("keepBranch"));
        TRY(a.ports, call.arg<bool>("ports"));
        TRY(a.own, call.arg<std::vector<Pid>>("own"));
        state->starts.end(a.session);
        for (const auto& [id, pid] : state->pty.pids()) {
            if (id != a.session) a.skip.push_back(pid);
        }
        TRY(auto done, cleanup_at(a));
        rights::drop_build_later(state->data_dir, on_host(a.host), done.close_answer);
        return done.to_json();
    });

    registry.add("session_merged", [](command::Call& call) -> Result<Json> {
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto state, merged_at(host, path, id));
        return Json(std::move(state));
    });

    registry.add("session_rework", [](command::Call& call) -> Result<Json> {
        TRY(auto path, call.arg<std::string>("path"));
        TRY(auto host, call.opt_arg<std::string>("host"));
        TRY(auto id, call.arg<std::string>("id"));
        Rework r;
        TRY(r.main, call.arg<std::string>("main"));
        TRY(r.branch, call.arg<std::string>("branch"));
        TRY(r.tip, call.arg<std::string>("tip"));
        TRY(r.made, call.arg<std::string>("made"));
        TRY_VOID(rework_at(host, path, r, id));
        return Json(nullptr);
    });

    registry.add("lifecycle_load", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        return lifecycle_load(state->workspace_file.parent_path()).to_json();
    });

    registry.add("lifecycle_save", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto text, call.arg<std::string>("json"));
        TRY_VOID(lifecycle_save(state->workspace_file.parent_path(), text));
        return Json(nullptr);
    });

    registry.add("lifecycle_own", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto id, call.arg<std::string>("id"));
        auto pid = state->pty.live_local_pid(id);
        if (!pid) return Json::array();
        return Json(tree_now(*pid));
    });
}

}  // namespace corvex::session_lifecycle
