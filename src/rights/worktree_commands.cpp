/*
 * Answers the front end's worktree requests by running a shell script where the worktree lies and
 * reading its printed answer. Each work function chooses with is_here between a run on this
 * computer, with the path quoted by sh_word, and run_at, which hands the script builder the folder
 * word to use on the host. The list in state.starts ties the requests together: a grant enters its
 * session there before the script runs, closing and releasing take it out, and the holder checks
 * count it as running here.
 */
#include "rights/worktree_commands.hpp"

#include <algorithm>
#include <cstdio>

#include "agents/drivers.hpp"
#include "app_state/app_state.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "pty/pty.hpp"
#include "rights/prune.hpp"
#include "rights/script_run.hpp"
#include "rights/spelling.hpp"
#include "rights/starts.hpp"
#include "rights/worktrees.hpp"

namespace corvex::rights {

namespace {

// Turns whatever is_here accepts as this computer into an absent host, so drop_build_later gets
// one form for it.
std::optional<std::string> host_of(const std::optional<std::string>& host) {
    if (is_here(host)) return std::nullopt;
    return host;
}

}  // namespace

// An id can come up more than once, for example as a start and as a terminal; the callers here
// only search the list.
std::vector<std::string> running_here(app::AppState& state) {
    std::vector<std::string> out;
    for (const auto& [id, pid] : state.pty.pids()) out.push_back(id);
    if (auto held = agents::running().lock()) {
        for (const auto& [id, driver] : **held) out.push_back(id);
    }
    for (auto& id : state.starts.live()) out.push_back(std::move(id));
    return out;
}

Result<std::optional<HolderInfo>> local_holder(const std::string& path) {
    TRY(std::string out, run_local(holder_script(sh_word(path)), kHolderLimit));
    return holder_answer(out);
}

Result<std::optional<HolderInfo>> holder_at(const std::optional<std::string>& host, const std::string& path) {
    TRY_VOID(script_folder_ok(path));
    if (is_here(host)) return local_holder(path);
    TRY(std::string out, run_at(host, path, [](std::string_view d) { return holder_script(d); }, kHolderLimit));
    return holder_answer(out);
}

Status local_clear(const std::string& path, const std::string& session, const std::string& at) {
    TRY(std::string out, run_local(clear_script(sh_word(path), session, at), kClearLimit));
    return clear_answer(out);
}

Result<Json> holder_view(app::AppState& state, const std::optional<std::string>& host, const std::string& path) {
    // The list is taken before the holder is read, so a session that ends while the script runs
    // still counts as running here.
    const auto running = running_here(state);
    TRY(auto holder, holder_at(host, path));
    if (!holder) return Json(nullptr);
    const bool here = std::find(running.begin(), running.end(), holder->session) != running.end();
    auto refused = may_clear(*holder, app_instance(), here);
    Json out = Json::object();
    out["holder"] = holder->to_json();
    out["here"] = here;
    out["refused"] = refused ? Json(*refused) : Json(nullptr);
    return out;
}

Status clear_holder(app::AppState& state, const std::optional<std::string>& host, const std::string& path,
                    const std::string& session, const std::string& at) {
    const auto running = running_here(state);
    TRY(auto holder, holder_at(host, path));
    if (!holder) return fail("That worktree has no holder any more.");
    // Both values must match: the same session can take the worktree again later, and then just
    // `at` differs from what the front end saw. The pair goes into the clear script as well, since
    // the holder can change between this read and the clearing.
    if (holder->session != session || holder->at != at)
        return fail("Another session took that worktree meanwhile; nothing was cleared.");
    const bool here = std::find(running.begin(), running.end(), holder->session) != running.end();
    if (auto refused = may_clear(*holder, app_instance(), here)) return fail(*refused);
    // holder_at has already checked the path with script_folder_ok, so it is not checked again
    // here.
    if (is_here(host)) return local_clear(path, session, at);
    TRY(std::string out, run_at(host, path, [&](std::string_view d) { return clear_script(d, session, at); },
                                kClearLimit));
    return clear_answer(out);
}

Result<Closed> close_worktree(app::AppState& state, const std::optional<std::string>& host, const std::string& path,
                              const std::string& id) {
    TRY_VOID(script_folder_ok(path));
    // The start ends before the script runs, so the session no longer counts as being started even
    // when the script then fails.
    state.starts.end(id);
    std::string out;
    if (is_here(host)) {
        // local_sh gives plain text, so a failed run here shows only in what close_answer makes of
        // it; on a host, TRY returns at once and drop_build_later is not reached.
        out = local_sh(close_script_keep(sh_word(path), id, false), kCloseLimit);
    } else {
        TRY(out, run_at(host, path, [&](std::string_view d) { return close_script_keep(d, id, false); },
                        kCloseLimit));
    }
    drop_build_later(state.data_dir, host_of(host), out);
    return close_answer(out);
}

Result<bool> release_worktree(app::AppState& state, const std::optional<std::string>& host, const std::string& path,
                              const std::string& id, bool drop) {
    TRY_VOID(script_folder_ok(path));
    state.starts.end(id);
    std::string out;
    if (is_here(host)) {
        out = local_sh(release_script(sh_word(path), id, drop), kReleaseLimit);
    } else {
        TRY(out, run_at(host, path, [&](std::string_view d) { return release_script(d, id, drop); },
                        kReleaseLimit));
    }
    drop_build_later(state.data_dir, host_of(host), out);
    return release_dropped(out);
}

void register_worktree_commands(command::Registry& registry) {
    registry.add("worker_worktree", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::WorkerWorktree::read(call));
        // Entered after the arguments are read, so a bad request leaves no entry, and before the
        // script, so that running_here can list the session while its worktree is being made.
        state->starts.begin(a.id);
        // No OutsideGit is given, so the default applies and a folder in no git repository is
        // refused.
        auto grant = worktree_at(a.host, a.cwd, a.branch, holder_for(a.host, a.id, a.name));
        if (!grant) {
            // Takes back the begin above, since a failed grant gives the session no worktree to
            // start in; after a successful one the entry stays.
            state->starts.end(a.id);
            return std::unexpected(grant.error());
        }
        if (grant->warn) std::fprintf(stderr, "worktree %s: %s\n", grant->path.c_str(), grant->warn->c_str());
        return grant->to_json();
    });
    registry.add("worktree_holder", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::WorktreeHolder::read(call));
        return holder_view(*state, a.host, a.path);
    });
    registry.add("worktree_clear", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::WorktreeClear::read(call));
        TRY_VOID(clear_holder(*state, a.host, a.path, a.session, a.at));
        return Json(nullptr);
    });
    registry.add("worktree_close", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::WorktreeClose::read(call));
        TRY(auto closed, close_worktree(*state, a.host, a.path, a.id));
        return closed.to_json();
    });
    registry.add("worktree_release", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::WorktreeRelease::read(call));
        TRY(auto dropped, release_worktree(*state, a.host, a.path, a.id, a.drop));
        return Json(dropped);
    });
}

}  // namespace corvex::rights
