#include "session_start/host_start.hpp"

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "access_tables/tables.hpp"
#include "agents/neighbours.hpp"
#include "agents/session_ids.hpp"
#include "app_state/app_state.hpp"
#include "attach/registers.hpp"
#include "attach/session.hpp"
#include "base/base64.hpp"
#include "base/utf8.hpp"
#include "hooks/hooks.hpp"
#include "hygiene/records.hpp"
#include "orchestrator/launch.hpp"
#include "queen_reg/queen_reg.hpp"
#include "platform/platform.hpp"
#include "pty/pty.hpp"
#include "remote/agent_lines.hpp"
#include "remote/host_runs.hpp"
#include "remote/master.hpp"
#include "remote/precheck.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"
#include "rights/holder.hpp"
#include "rights/worktrees.hpp"
#include "roles/catalogue.hpp"
#include "roles/launch.hpp"
#include "session_start/host_claude.hpp"
#include "session_start/remote_settings.hpp"
#include "session_start/spawn_args.hpp"
#include "terminals/launch.hpp"
#include "workspace/workspace_file.hpp"

namespace corvex::session_start {
namespace {

using namespace std::chrono_literals;

remote::Creds hs_creds(const app::AppState& app) {
    return remote::Creds{hooks::remote_token(), app.hook_token, app.agent_token};
}

// The run folder's curl files and bridge, with this run's remote token: the
// token changes with every launch of the app, so a reconnect writes them too.
// Starts the run; started again, a pending end of the earlier session of
// this id must not end this one.
std::expected<remote::HostRun, std::string> hs_start_run(const std::string& host, std::string_view home,
                                                         const std::string& id, std::string_view folder,
                                                         const remote::EnvPairs& env, std::string_view line,
                                                         std::uint16_t cols, std::uint16_t rows) {
    auto made = remote::start_run(host, home, id, folder, env, line, cols, rows);
    if (made) hygiene::cancel_end(host, id);
    return made;
}

std::optional<std::string> hs_write_run_files(const std::string& host, const std::string& home) {
    auto wrote = remote::run(host, run_files_script(home, run_files(run_folder(home), hooks::remote_token())), 15s);
    if (!wrote) return wrote.error();
    if (wrote->code == 255) return remote::explain(host, wrote->err);
    if (!wrote->ok)
        return host + ": the session's channel files could not be written there (" +
               std::string(utf8::trim(wrote->err)) + ").";
    return std::nullopt;
}

// A role whose rights let it write shared records works in a worktree of its
// own on the host, made (or taken again) before anything else is prepared.
std::expected<std::string, std::string> hs_worktree(const SpawnArgs& a, const app::AppState& app) {
    std::optional<roles::Role> role;
    if (a.role && !a.role->empty()) role = roles::find(app.data_dir, *a.role);
    const auto rights = roles::rights_role(app, false, role ? std::optional<std::string>(role->id) : std::nullopt);
    if (!rights || !rights::needs_own_worktree(*rights)) return a.cwd;
    const std::string branch =
        a.branch && rights::branch_ok(*a.branch) ? *a.branch : rights::default_branch(a.task, a.id);
    auto grant = rights::worktree_at(a.host, a.cwd, branch, rights::holder_for(a.host, a.id, std::nullopt),
                                   rights::OutsideGit::AsIs);
    if (!grant) return std::unexpected(grant.error().message + " The session was not started.");
    return grant->path;
}

constexpr const char* kHsCancelled = "start cancelled";

// Clean-ups of cancelled starts still running. It lives for the whole
// process (never freed), so a clean-up the exit cuts short touches nothing
// destroyed.
struct Cleanups {
    std::mutex mutex;
    std::condition_variable done;
    int running = 0;
    std::function<void(std::string_view)> step_hook;  // tests only
};
Cleanups& cleanups() {
    static auto* const c = new Cleanups;
    return *c;
}

// A checkpoint between host steps: the test hook, then the start's ticket.
bool hs_go_on(const StillCurrent& current, std::string_view step) {
    std::function<void(std::string_view)> hook;
    {
        std::lock_guard lock(cleanups().mutex);
        hook = cleanups().step_hook;
    }
    if (hook) hook(step);
    return !current || current();
}

// Ends the tmux run a cancelled start made, while it is still that run: a
// newer start of the id may already have put its own under the name, and
// its files stay while a session of the name runs. An end the quit cuts
// short is left to the janitor of the next start.
void hs_end_in_background(const std::string& host, const std::string& id, const remote::HostRun& made) {
    if (remote::host_run(id) == made) remote::forget_run(id);
    {
        std::lock_guard lock(cleanups().mutex);
        ++cleanups().running;
    }
    auto done = [] {
        Cleanups& c = cleanups();
        std::lock_guard lock(c.mutex);
        --c.running;
        c.done.notify_all();
    };
    const bool started = remote::in_background([host, id, made, done] {
        auto ended = remote::run(host, remote::proved_end_script(remote::run_tmux(made), id, made), 15s);
        if (!ended || !ended->ok) hygiene::queue_end(host, id, made);
        done();
    });
    if (!started) {
        hygiene::queue_end(host, id, made);
        done();
    }
}

}  // namespace

std::expected<remote::Creds, std::string> remote_creds(const app::AppState& app) {
    // The token lives in the app's state, never in the settings file the hooks read.
    if (app.hook_token.empty()) return std::unexpected("the app's hook settings have no hook token");
    return hs_creds(app);
}

std::function<std::expected<void, std::string>(const std::string& alias)> host_service_ensure(
    std::shared_ptr<const app::AppState> app) {
    // A weak hold, as the state's owner decides its life: once it is gone
    // (the app ending) no host's connection waits on it.
    return [held = std::weak_ptr<const app::AppState>(app)](const std::string& alias) -> std::expected<void, std::string> {
        const auto state = held.lock();
        if (!state) return {};
        return remote::ensure_for(*state, alias);
    };
}

std::expected<HostStart, std::string> spawn_remote(const SpawnArgs& a, const app::AppState& app,
                                                  const StillCurrent& current) {
    const std::string host = *a.host;
    const bool claude = a.kind == "claude";
    if (claude) {
        if (!a.claude_session_id) return std::unexpected(std::string("missing claude session id"));
        if (!agents::valid_session_id(*a.claude_session_id))
            return std::unexpected(std::string("invalid claude session id"));
    }
    if (auto err = remote::ensure_master(host, app.hook_port, hs_creds(app))) return std::unexpected(*err);
    if (!hs_go_on(current, "master")) return std::unexpected(std::string(kHsCancelled));
    auto folder = claude ? hs_worktree(a, app) : std::expected<std::string, std::string>(a.cwd);
    if (!folder) return std::unexpected(folder.error());
    // Only a folder the person picked is marked trusted there; one a lead
    // session chose for its worker is not.
    const bool picked = !a.spawned_by || a.spawned_by->empty();
    auto found = remote::setup(host, *folder, claude, claude && picked);
    if (!found) return std::unexpected(found.error());
    if (!hs_go_on(current, "folder")) return std::unexpected(std::string(kHsCancelled));

    HostStart s;
    s.host = host;
    s.home = found->home;
    s.folder = found->cwd;
    s.cols = a.cols;
    s.rows = a.rows;
    s.orchestrator = a.queen;
    s.env = {{"COLORTERM", "truecolor"},
             {"TERM_PROGRAM", "Corvex-Workspace"},
             {"CORVEX_WS_SESSION", a.id},
             {"LANG", "en_US.UTF-8"}};
    for (const auto& pair : attach::session_env(a.id)) s.env.push_back(pair);

    std::vector<std::pair<std::string, std::string>> uploads{{"tmux.conf", std::string(host_tmux_conf())}};
    std::string start_line;
    if (claude) {
        auto prepared = host_claude(a, app, *found);
        if (!prepared) return std::unexpected(prepared.error());
        terminals::launch::merge_env(s.env, prepared->session_env);
        for (auto& file : prepared->uploads) uploads.push_back(std::move(file));
        start_line = std::move(prepared->start_line);
        s.resume_line = std::move(prepared->resume_line);
        s.claude = true;
    } else if (a.login && !a.login->empty()) {
        auto line = access_tables::login_line(*a.login);
        if (!line) return std::unexpected(std::string("Unknown agent."));
        start_line = *line;
        s.resume_line = "true";
    } else if (a.tui && !a.tui->empty()) {
        std::optional<std::string_view> prompt;
        if (a.prompt) prompt = *a.prompt;
        auto lines = remote_agents::host_lines(*a.tui, prompt, a.resume);
        if (!lines) return std::unexpected(std::string("This agent does not run in a terminal on a host."));
        start_line = lines->first;
        s.resume_line = lines->second;
    } else {
        start_line = "exec bash -l";
        s.resume_line = "exec bash -l";
    }
    if (!hs_go_on(current, "prepared")) return std::unexpected(std::string(kHsCancelled));

    if (auto err = remote::upload(host, s.home, a.id, uploads)) return std::unexpected(*err);
    if (s.claude) {
        if (auto err = hs_write_run_files(host, s.home)) return std::unexpected(*err);
    }
    if (auto ids = workspace::workspace_file::recorded_session_ids(app.workspace_file)) {
        // The exit ends it when still going; the next start sweeps again.
        (void)remote::in_background([host, ids = *ids] { (void)remote::sweep_once(host, ids); });
    }
    if (!hs_go_on(current, "files")) return std::unexpected(std::string(kHsCancelled));

    std::optional<remote::HostRun> run;
    bool reused = false;
    if (a.resume && !(a.login && !a.login->empty())) {
        auto r = remote::reuse_run(host, a.id);
        if (!r) return std::unexpected(r.error());
        if (*r) {
            run = **r;
            reused = true;
        }
    }
    if (!run) {
        auto made = hs_start_run(host, s.home, a.id, s.folder, s.env, start_line, a.cols, a.rows);
        if (!made) return std::unexpected(made.error());
        run = *made;
        s.made = *made;
    }
    s.argv = remote::attach_argv(host, s.home, a.id, *run, reused && a.replay, a.rows);
    return s;
}

std::function<std::expected<std::vector<std::string>, std::string>()> reconnect_hook(HostStart start, std::string id,
                                                                                     const app::AppState& app) {
    return [start = std::move(start), id = std::move(id), port = app.hook_port,
            creds = hs_creds(app)]() -> std::expected<std::vector<std::string>, std::string> {
        if (auto err = remote::ensure_master(start.host, port, creds)) return std::unexpected(*err);
        if (start.claude) {
            if (auto err = hs_write_run_files(start.host, start.home)) return std::unexpected(*err);
        }
        auto reused = remote::reuse_run(start.host, id);
        if (!reused) return std::unexpected(reused.error());
        std::optional<remote::HostRun> run = *reused;
        if (!run) {
            auto made = hs_start_run(start.host, start.home, id, start.folder, start.env, start.resume_line,
                                     start.cols, start.rows);
            if (!made) return std::unexpected(made.error());
            run = *made;
        }
        // The host's companion may have forgotten the Orchestrator while the
        // link was down: its registrations are due again now.
        if (start.orchestrator) queen_reg::reconnected(id);
        return remote::attach_argv(start.host, start.home, id, *run, false, start.rows);
    };
}

std::optional<std::string> host_gateway_refusal(const SpawnArgs& a, const app::AppState& app) {
    // The gateway's key helper is this computer's executable, which a host
    // cannot run: whatever needs Corvex's models cannot start there.
    const std::string reason(kNoGatewayOnHost);
    if (a.orchestrator_on_corvex()) return queen::refusal_text(reason);
    if (a.queen || !a.role || a.role->empty()) return std::nullopt;
    const std::optional<roles::Role> role = roles::find(app.data_dir, *a.role);
    if (!role) return std::nullopt;
    auto models = agents::neighbours().models;
    Json catalogue(nullptr);
    if (!role->source && !std::string(utf8::trim(role->model)).empty())
        catalogue = models->state(false).value_or(Json(nullptr));
    return roles::corvex_refusal(role, reason, [&](const std::string& model) { return models->lists(catalogue, model); });
}

Result<std::uint32_t> start_on_host(const SpawnArgs& a, const SpawnPlace& place) {
    if (!place.state) return fail("Sessions on hosts need the app's state.");
    if (!remote::alias_ok(*a.host)) return fail("invalid host");
    if (!remote::jail_ok(a.cwd)) return fail(remote::jail_err(*a.host, a.cwd));
    if (auto refused = host_gateway_refusal(a, *place.state)) return fail(*refused);
    // Taken before the first host step, so a kill, detach or newer start
    // during any of them stops this one.
    const std::uint64_t ticket = attach::start_ticket(a.id);
    const StillCurrent current = [&] { return attach::ticket_current(a.id, ticket); };
    auto started = spawn_remote(a, *place.state, current);
    if (!started) return fail(started.error());
    if (!hs_go_on(current, "run")) {
        if (started->made) hs_end_in_background(started->host, a.id, *started->made);
        return fail(kHsCancelled);
    }
    auto hook = reconnect_hook(*started, a.id, *place.state);
    return place.terminals.spawn(place.host, a.id,
                                 pty::SpawnPlan{.argv = started->argv,
                                                .cwd = platform::home().string(),
                                                // The host's tmux refuses a terminal without
                                                // a type; a launcher-started app has none to
                                                // pass on. Reconnects reuse the plan.
                                                .env = {{"TERM", "xterm-256color"}},
                                                .host = started->host,
                                                .reconnect = std::move(hook),
                                                .cols = a.cols,
                                                .rows = a.rows});
}

namespace testing {

void set_step_hook(std::function<void(std::string_view step)> hook) {
    std::lock_guard lock(cleanups().mutex);
    cleanups().step_hook = std::move(hook);
}

bool wait_cleanups(std::chrono::milliseconds limit) {
    Cleanups& c = cleanups();
    std::unique_lock lock(c.mutex);
    return c.done.wait_for(lock, limit, [&c] { return c.running == 0; });
}

}  // namespace testing

}  // namespace corvex::session_start
