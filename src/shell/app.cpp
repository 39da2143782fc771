// The desktop application's life: build the window, run the start-up steps in
// their fixed order, show the front end, run the event loop, and on the way
// out run the exit steps in their fixed order within a time limit.
#include "shell/app.hpp"

#include "media/tokens.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>

#include "access/commands.hpp"
#include "access/store.hpp"
#include "acp/driver.hpp"
#include "app/app_presence.hpp"
#include "app/command_modules.hpp"
#include "app/quit_agents.hpp"
#include "app/single_instance.hpp"
#include "app/state_setup.hpp"
#include "app/update_guard.hpp"
#include "app/wiring.hpp"
#include "app_state/served.hpp"
#include "app_state/app_key.hpp"
#include "attach/caps.hpp"
#include "attach/settings.hpp"
#include "attach/sweep.hpp"
#include "base/state_file.hpp"
#include "claude/side_chat.hpp"
#include "claude/stream.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/managed.hpp"
#include "code/quit.hpp"
#include "command/dispatch.hpp"
#include "command/registry.hpp"
#include "companion/data_dir.hpp"
#include "companion/followers.hpp"
#include "companion/own_daemon.hpp"
#include "companion/project_root.hpp"
#include "decisions/cloud_list.hpp"
#include "endpoint/agent.hpp"
#include "endpoint/agent_help.hpp"
#include "gateway/health.hpp"
#include "gateway/support.hpp"
#include "gateway_state/commands.hpp"
#include "hooks/receiver.hpp"
#include "host_moves/host_sync.hpp"
#include "host_moves/remote_move.hpp"
#include "host_moves/remote_move_back.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "lsp/registry.hpp"
#include "orchestrator/endpoint.hpp"
#include "orchestrator/launch.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator/queen_agent.hpp"
#include "queen_reg/queen_reg.hpp"
#include "orchestrator/queen_start.hpp"
#include "platform/desktop.hpp"
#include "platform/off_main.hpp"
#include "platform/platform.hpp"
#include "plugins/removal.hpp"
#include "pty/pty.hpp"
#include "remote/master.hpp"
#include "remote/registry.hpp"
#include "remote/remote.hpp"
#include "remote/runner.hpp"
#include "rewind/restore.hpp"
#include "rights/prune.hpp"
#include "roles/worker_mcp.hpp"
#include "session_start/host_start.hpp"
#include "shell/app_name.hpp"
#include "shell/e2e_report.hpp"
#include "shell/linux_webkit.hpp"
#include "shell/menu.hpp"
#include "shell/plugins.hpp"
#include "shell/sequence.hpp"
#include "shell/window.hpp"
#include "shell/x_errors.hpp"
#include "tasks/retry_queue.hpp"
#include "terminals/terminals.hpp"

namespace corvex::shell {

namespace {

namespace fs = std::filesystem;
using shell::Built;
using shell::OnError;
using shell::SetupStep;
using shell::StepOutcome;

constexpr const char* APP_ID = "com.corvex.workspace";
constexpr std::chrono::seconds EXIT_LIMIT{10};

// What the start-up steps share; lives for the whole run.
struct Launch {
    fs::path data_dir;
    std::string version = CORVEX_VERSION;
    shell::MainWindow* window = nullptr;
    command::Dispatcher* dispatcher = nullptr;
    std::optional<UniqueFd> instance_lock;  // held open until the process ends
    std::optional<first_show::AtSetupEnd> first_show_at_end;
    std::string agent_token;
    std::string hook_token;
    std::uint16_t hook_port = 0;
    std::shared_ptr<app::AppState> state;
};

Result<StepOutcome> create_data_folder(Launch& launch) {
    TRY(auto folder, platform::ensure_data_dir());
    launch.data_dir = folder;
    return StepOutcome::go_on();
}

Result<StepOutcome> read_agent_token(Launch& launch) {
    TRY(launch.agent_token, agent::token(launch.data_dir));
    // An older launch kept the hook token in a file; this one keeps it in memory only.
    std::error_code ignored;
    fs::remove(launch.data_dir / "hook-token", ignored);
    return StepOutcome::go_on();
}

Result<StepOutcome> write_agent_guide(Launch& launch) {
    auto written = agent_help::write(launch.data_dir);
    if (!written) std::fprintf(stderr, "Could not write the guide for agents: %s\n", written.error().message.c_str());
    return StepOutcome::go_on();
}

Result<StepOutcome> build_app_state(Launch& launch) {
    auto state = app::make_app_state(app::AppStateOptions{.data_dir = launch.data_dir, .hook_token = launch.hook_token,
                                                .agent_token = launch.agent_token, .hook_port = launch.hook_port});
    launch.dispatcher->manage(state);
    launch.state = state;
    // The wiring's hook links reach the terminals through it from now on.
    app_state::serve(state);
    return StepOutcome::go_on();
}

Result<StepOutcome> take_lock(Launch& launch) {
    TRY(auto lock, app::take_instance_lock(launch.data_dir / "instance.lock"));
    if (lock.state == app::LockState::HeldElsewhere) {
        platform::alert("Corvex is already open",
                        "Another copy (the installed app or a dev build) is running. Quit it first — two copies "
                        "would run every session twice.");
        return StepOutcome::end_process(0);
    }
    launch.instance_lock = std::move(lock.file);
    return StepOutcome::go_on();
}

// The start-up in its fixed order.
std::vector<SetupStep> setup_steps(Launch& launch) {
    return {
        {.what = "create the data folder", .owner = "shell", .run = [&] { return create_data_folder(launch); }},
        {.what = "remember the data folder for the host registry", .owner = "remote",
         .run = [&]() -> Result<StepOutcome> {
             remote::init(launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "take the single-instance lock", .owner = "single_instance", .run = [&] { return take_lock(launch); }},
        // Starting the web process takes longer than the steps below, so it
        // overlaps them. The page's calls are only read once the main loop
        // runs, after the last step, so it never meets a half-built app.
        {.what = "start loading the front end", .owner = "shell",
         .run = [&]() -> Result<StepOutcome> {
             launch.window->load_front_end();
             return StepOutcome::go_on();
         }},
        // The X window takes its WM_CLASS from the program's name when it is
        // made; from then on the program's name is the display name, which is
        // what assistive technologies call the application (GTK names its
        // accessible root so). Made after the load has started: realizing
        // the window takes a while, and the web process starts meanwhile.
        {.what = "name the window for the desktop", .owner = "shell",
         .run = [&]() -> Result<StepOutcome> {
             gtk_widget_realize(launch.window->widget());
             g_set_prgname(std::string(app_name::DISPLAY_NAME).c_str());
             return StepOutcome::go_on();
         }},
        {.what = "remove the temporaries of interrupted saves", .owner = "state_file", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             (void)state_file::remove_stale_temporaries(launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "make the per-launch key", .owner = "app_key",
         .run = []() -> Result<StepOutcome> {
             app_key::at_launch(instance::data_dir());
             return StepOutcome::go_on();
         }},
        {.what = "forget the record of team decisions already sent", .owner = "decisions",
         .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             decisions::forget_sent_record(launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "keep older host data", .owner = "remote", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             (void)remote::keep_legacy_registry(launch.data_dir, platform::home());
             return StepOutcome::go_on();
         }},
        {.what = "apply the update guard", .owner = "update_guard",
         .run = [&]() -> Result<StepOutcome> {
             if (update_guard::at_start(launch.data_dir, launch.version, static_cast<std::uint32_t>(::getpid())))
                 update_guard::spawn_rewatch(launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "fit the main window", .owner = "window_fit",
         .run = [&]() -> Result<StepOutcome> {
             launch.window->fit_to_monitor();
             return StepOutcome::go_on();
         }},
        {.what = "arm the first show", .owner = "first_show",
         .run = [&]() -> Result<StepOutcome> {
             launch.first_show_at_end.emplace(launch.window->first_show().at_setup_end());
             return StepOutcome::go_on();
         }},
        // Every pending removal, whatever its due time, on a thread of its own.
        {.what = "settle MCP-server removals", .owner = "plugins", .on_error = OnError::Ignored,
         .run = []() -> Result<StepOutcome> {
             plugins::settle_at_start();
             return StepOutcome::go_on();
         }},
        // A going back killed mid-move is finished before anything checkpoints.
        {.what = "finish interrupted goings back", .owner = "rewind", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             std::thread([dir = launch.data_dir] { rewind::recover_all(dir); }).detach();
             return StepOutcome::go_on();
         }},
        // A move back whose cut step could not be put back left a record here.
        {.what = "finish the put-backs of cut moves", .owner = "remote_move", .on_error = OnError::Ignored,
         .run = []() -> Result<StepOutcome> {
             if (auto file = remote_move_back::put_backs_file(); file && std::filesystem::exists(*file)) {
                 std::thread([f = *file] { remote_move_back::finish_put_backs(f, remote_move::mac_runner()); }).detach();
             }
             return StepOutcome::go_on();
         }},
        {.what = "read or make the agent token and remove a stale hook-token", .owner = "agent",
         .run = [&] { return read_agent_token(launch); }},
        // The receiver makes this launch's hook token; it lives in memory and
        // in the files that carry it, nowhere else.
        {.what = "open the hook receiver on 127.0.0.1 port 47731, or any free port", .owner = "hooks",
         .run = [&]() -> Result<StepOutcome> {
             auto started = hooks::start(launch.window, launch.agent_token, app::hook_links());
             if (!started) return fail(started.error().message);
             launch.hook_token = started->hook_token;
             launch.hook_port = started->port;
             return StepOutcome::go_on();
         }},
        // The endpoint names the receiver's port, so it waits for the receiver.
        {.what = "write the agent endpoint", .owner = "agent",
         .run = [&]() -> Result<StepOutcome> {
             TRY_VOID(agent::write_endpoint(launch.data_dir, launch.hook_port, launch.agent_token));
             return StepOutcome::go_on();
         }},
        {.what = "write the guide for agents", .owner = "agent_help", .run = [&] { return write_agent_guide(launch); }},
        {.what = "sweep session settings older than 14 days", .owner = "attach", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             attach::sweep_settings(launch.data_dir, attach::kSettingsMaxAge);
             return StepOutcome::go_on();
         }},
        {.what = "write the hook settings of worker sessions", .owner = "hooks",
         .run = [&]() -> Result<StepOutcome> {
             TRY_VOID(hooks::write_settings(launch.data_dir / "claude-hooks.json", launch.hook_port,
                                            launch.hook_token, false));
             return StepOutcome::go_on();
         }},
        {.what = "write the hook settings of Orchestrator sessions", .owner = "hooks",
         .run = [&]() -> Result<StepOutcome> {
             TRY_VOID(hooks::write_settings(launch.data_dir / "queen-hooks.json", launch.hook_port,
                                            launch.hook_token, true));
             return StepOutcome::go_on();
         }},
        {.what = "write the Orchestrator's MCP configuration", .owner = "queen",
         .run = [&]() -> Result<StepOutcome> {
             TRY_VOID(queen::write_mcp_config(launch.data_dir / "queen-mcp.json", launch.hook_port, launch.hook_token));
             return StepOutcome::go_on();
         }},
        {.what = "initialise callers and the Lead token", .owner = "caller, lead", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             queen::start(launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "prepare the Orchestrator's folder", .owner = "attach", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             (void)companion::prepare_queen_dir((launch.data_dir / "queen").string());
             return StepOutcome::go_on();
         }},
        {.what = "set the Orchestrator's paths", .owner = "queen_agent", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             queen_agent::init(launch.data_dir / "queen", launch.data_dir / "queen-mcp.json");
             return StepOutcome::go_on();
         }},
        {.what = "register the two session drivers", .owner = "agents", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             acp::install(launch.window);
             claude_stream::register_driver(app::relay_notice());
             return StepOutcome::go_on();
         }},
        // Also loads the person's hold of the companion's service: before any
        // look-up of the service, which may start it.
        {.what = "initialise the health page", .owner = "health",
         .run = [&]() -> Result<StepOutcome> {
             health::init(launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "prepare the gateway attachment", .owner = "attach", .on_error = OnError::Ignored,
         .run = []() -> Result<StepOutcome> {
             try {
                 std::thread(attach::prepare).detach();
             } catch (const std::system_error&) {
             }
             return StepOutcome::go_on();
         }},
        {.what = "mark the app present", .owner = "app_presence",
         .run = []() -> Result<StepOutcome> {
             TRY_VOID(app_presence::at_start());
             return StepOutcome::go_on();
         }},
        {.what = "follow the companion's event stream", .owner = "instance", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             instance::start_events(launch.window);
             return StepOutcome::go_on();
         }},
        {.what = "start Orchestrator registration", .owner = "queen_reg", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             queen_reg::init(launch.window);
             return StepOutcome::go_on();
         }},
        // The handle first, then the restored retry queue: a restored outcome
        // is announced to the front end.
        {.what = "initialise tasks", .owner = "tasks", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             (void)tasks::init(launch.window, launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "initialise model access", .owner = "access", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             access::init(launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "initialise the model gateway", .owner = "gateway_state", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             gateway_state::install(launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "initialise media", .owner = "media", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             media::init(launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "initialise crash reports and install the panic hook", .owner = "support",
         .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             support::init(launch.data_dir);
             support::install_panic_hook(launch.version);
             return StepOutcome::go_on();
         }},
        {.what = "prune build folders unused for 30 days", .owner = "rights", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             rights::prune_builds_in_background(launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "send a pending crash report", .owner = "support", .on_error = OnError::Ignored,
         .run = []() -> Result<StepOutcome> {
             std::thread(support::send_pending).detach();
             return StepOutcome::go_on();
         }},
        {.what = "sweep the MCP configurations of ended worker sessions", .owner = "roles",
         .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             roles::sweep_ended_workers(launch.data_dir);
             return StepOutcome::go_on();
         }},
        {.what = "build the application state and hand it to the shell", .owner = "app_state",
         .run = [&] { return build_app_state(launch); }},
        {.what = "rewrite the hook settings once the login environment is known", .owner = "hooks",
         .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             try {
                 std::thread([state = launch.state] {
                     if (auto written = attach::write_session_settings(*state); !written)
                         std::fprintf(stderr, "session settings: %s\n", written.error().message.c_str());
                 }).detach();
             } catch (const std::system_error&) {
             }
             return StepOutcome::go_on();
         }},
        {.what = "start the host file service", .owner = "hostfs", .on_error = OnError::Ignored,
         .run = [&]() -> Result<StepOutcome> {
             // No connection starts here: each host's starts on its first use,
             // after this check has seen to the host's shared SSH connection
             // with the tokens of the state it holds.
             hostfs::init(launch.data_dir);
             hostfs::set_ensure(session_start::host_service_ensure(launch.state));
             return StepOutcome::go_on();
         }},
        {.what = "set the menu", .owner = "shell",
         .run = [&]() -> Result<StepOutcome> {
             TRY_VOID(launch.window->install_menu(shell::menu::application_menu(launch.version)));
             return StepOutcome::go_on();
         }},
    };
}

// The running executable, for the restart and bundle rules.
fs::path running_executable() { return platform::running_executable().value_or(fs::path()); }

// The exit in its fixed order; steps of modules not built yet are skipped.
std::vector<shell::ExitStep> exit_steps(const Launch& launch) {
    return {
        // Every question waiting for the page ends now, well inside the exit's limit.
        {.what = "release the questions waiting for the front end", .owner = "queen", .run = [] { queen::release_all(); }},
        // The registration thread ends on its own; an attempt still running
        // finishes without the window.
        {.what = "stop Orchestrator registration", .owner = "queen_reg", .run = [] { queen_reg::stop(); }},
        // Every server out of the registry, shut down in parallel.
        {.what = "stop the language servers", .owner = "lsp", .run = [] { lsp::stop_all(); }},
        {.what = "stop the side conversations", .owner = "side_chat", .run = [] { side_chat::stop_all(); }},
        {.what = "stop a running cloud sign-in (up to 1 s)", .owner = "cloud_connect",
         .run = [] { cloud_connect::stop_on_exit(); }},
        {.what = "end the shared runs", .owner = "pty",
         .run = [state = launch.state] { terminals::end_shared_runs(state ? &state->pty : nullptr); }},
        // For the same reason as the shared runs: an agent whose input closes
        // finishes its turn, tools and all, with nobody watching. Terminal
        // sessions end with the terminals; sessions on hosts keep their life.
        {.what = "stop the agents this app started (up to 3 s)", .owner = "quit_agents",
         .run = [] {
             const auto stopped = app::stop_agents(std::chrono::seconds(3));
             if (stopped.left > 0)
                 std::fprintf(stderr, "quit: %zu processes of the agents were still there after 3 s\n", stopped.left);
         }},
        {.what = "stop the companion daemon this app started", .owner = "own_daemon",
         .run = [] { (void)own_daemon::stop_on_exit(); }},
        // Waiting retries end unsent and stay queued on disk for the next start.
        {.what = "end the task retry threads (up to 1 s)", .owner = "tasks",
         .run = [] { (void)tasks::stop(std::chrono::seconds(1)); }},
        {.what = "stop the host sync watcher", .owner = "host_sync", .run = [] { host_sync::stop_watcher(); }},
        // A sweep, a clean-up or a command's host step still going would
        // leave its ssh running after the app: given a second to finish, then ended.
        {.what = "end the host runs still going (up to 3 s)", .owner = "remote",
         .run = [] { (void)remote::end_host_runs(std::chrono::seconds(1), std::chrono::seconds(2)); }},
        {.what = "close the host connections", .owner = "remote", .run = [] { remote::disconnect_all(); }},
        {.what = "remove the per-launch key", .owner = "app_key", .run = [] { app_key::at_exit(instance::data_dir()); }},
        {.what = "move a bundle under the former name", .owner = "single_instance",
         .run = [] { (void)app::rename_legacy_bundle(running_executable()); }},
        {.what = "record the quit for the update guard", .owner = "update_guard",
         .run = [data = launch.data_dir, version = launch.version] { update_guard::quitting(data, version); }},
        // A run whose caller stopped waiting (a look-up cut off at its
        // deadline) goes on in a thread of its own: it ends with the app.
        {.what = "end the outside programs still running (up to 0.5 s)", .owner = "off_main",
         .run = [] { (void)off_main::end_all(std::chrono::milliseconds(500)); }},
    };
}

fs::path cache_dir() {
    auto xdg = platform::env_text("XDG_CACHE_HOME");
    if (xdg && xdg->starts_with('/')) return fs::path(*xdg) / APP_ID;
    return platform::home() / ".cache" / APP_ID;
}

}  // namespace

void register_app_commands(command::Registry& registry, MainWindow* window) {
    app::register_all_commands(registry);
    // The window's own command acts on the window, so it is registered with
    // it rather than by a module.
    first_show::register_command(registry, [window]() -> first_show::FirstShow& { return window->first_show(); });
}

namespace {
// The application's icon, by name from the icon theme, becomes the default
// icon of every window (the About box shows it too). The system's theme
// holds it when the program is installed under /usr; a program installed
// under another prefix keeps it in that prefix's share/icons, a build in
// share/icons beside the program. Without it the windows keep the theme's
// default icon.
void use_app_icon() {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    std::error_code ec;
    const fs::path program = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        for (const fs::path& folder : {program.parent_path().parent_path() / "share" / "icons",
                                       program.parent_path() / "share" / "icons"})
            if (fs::is_directory(folder / "hicolor", ec)) gtk_icon_theme_append_search_path(theme, folder.c_str());
    }
    if (gtk_icon_theme_has_icon(theme, APP_ID)) gtk_window_set_default_icon_name(APP_ID);
}
}  // namespace

RunOptions run_options(const std::vector<std::string>& args) {
    RunOptions options;
    for (const auto& arg : args) options.automation = options.automation || arg == "--automation";
    return options;
}

int run(const RunOptions& options) {
    linux_webkit::choose_painting();  // first: no thread may run yet
    linux_webkit::size_page_heap();
    // The program's identity on the desktop: the window class matches the
    // desktop entry's name, the title shows the display name.
    g_set_prgname(APP_ID);
    g_set_application_name(std::string(app_name::DISPLAY_NAME).c_str());
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fputs("Corvex Code needs a graphical display, and none could be opened (is DISPLAY or WAYLAND_DISPLAY "
                   "set?).\n",
                   stderr);
        return 1;
    }
    // Both parts of WM_CLASS are the identifier (GTK would capitalise the
    // class), which the desktop entry names as its StartupWMClass.
    gdk_set_program_class(APP_ID);
    shell::x_errors::survive_vanished_windows();
    use_app_icon();
    Launch launch;
    // Made private before the web view exists: it would otherwise create the
    // folder first, open to everyone, for its own data inside.
    if (auto made = platform::ensure_data_dir(); made) {
        launch.data_dir = *made;
    } else {
        const std::string message = "Failed to setup app: " + made.error().message;
        std::fprintf(stderr, "%s\n", message.c_str());
        platform::alert("Corvex could not start", message);
        return 1;
    }
    auto report = shell::E2eReport::from_environment();

    auto window = shell::MainWindow::create({.data_dir = launch.data_dir,
                                             .cache_dir = cache_dir() / "webview",
                                             .version = launch.version,
                                             .report = report,
                                             .automation = options.automation});
    launch.window = window.get();

    auto registry = std::make_shared<command::Registry>();
    register_app_commands(*registry, window.get());
    command::Dispatcher dispatcher(registry, window.get(), &support::record_panic);
    launch.dispatcher = &dispatcher;
    window->set_dispatcher(&dispatcher);
    // The organisation's configuration may take the updates over: read once,
    // it holds for the whole run.
    window->set_plugins(shell::make_plugins({.window = window.get(), .data_dir = launch.data_dir,
                                             .version = launch.version,
                                             .restart = [w = window.get()] { app::restart_app(*w, running_executable()); },
                                             .feed = managed::feed_of(managed::current())}));

    bool exiting = false;
    bool main_loop_running = false;
    std::optional<int> exit_at_start;
    int exit_code = 0;
    window->set_exit_handler([&](std::optional<int> code) {
        if (exiting) return;
        if (!main_loop_running) {
            // Still starting: this runs inside the loop of a box the start-up
            // shows ("already open"). Close the box and let the start-up end.
            exit_at_start = code.value_or(0);
            platform::dismiss_alert();
            return;
        }
        // The editor may hold a plain request while files are unsaved; it has told the page.
        if (code::exit_guard(*window, code, [&] {
                if (window->widget()) gtk_window_present(GTK_WINDOW(window->widget()));
            })) return;
        exiting = true;
        exit_code = code.value_or(0);
        if (report) report->write("exit", {{"code", exit_code}});
        auto done = shell::run_exit_sequence(exit_steps(launch), EXIT_LIMIT);
        if (!done.finished) {
            std::fprintf(stderr, "quitting without waiting longer for: %.*s\n", static_cast<int>(done.stuck_at.size()),
                         done.stuck_at.data());
            std::fflush(nullptr);
            (void)off_main::end_all(std::chrono::milliseconds(0));
            ::_exit(exit_code);
        }
        window->destroy();
        gtk_main_quit();
    });
    // A signal to end is an exit with a code: nothing holds it.
    auto on_signal = +[](gpointer data) -> gboolean {
        static_cast<shell::MainWindow*>(data)->request_exit(0);
        return G_SOURCE_CONTINUE;
    };
    guint sigterm = g_unix_signal_add(SIGTERM, on_signal, window.get());
    guint sigint = g_unix_signal_add(SIGINT, on_signal, window.get());
    // The terminal the app was started from has closed: the same end.
    guint sighup = g_unix_signal_add(SIGHUP, on_signal, window.get());
    // The display gone (its server ended, its session closed): nothing of
    // the window can be shown or asked any more, but the agents, the
    // companion and the hosts are ended in order all the same.
    std::function<void()> display_lost = [&] {
        if (exiting) return;
        exiting = true;
        if (report) report->write("exit", {{"code", 0}});
        (void)shell::run_exit_sequence(exit_steps(launch), EXIT_LIMIT);
        (void)off_main::end_all(std::chrono::milliseconds(0));
    };
    shell::x_errors::on_display_lost(+[](void* last) { (*static_cast<std::function<void()>*>(last))(); }, &display_lost, 0);

    shell::SetupResult setup;
    {
        auto steps = setup_steps(launch);
        setup = shell::run_setup(steps);
        if (setup.kind == shell::SetupResult::Kind::Failed) window->first_show().forgo();
        // The first-show guard ends with the start-up, whatever its outcome.
        launch.first_show_at_end.reset();
    }
    if (setup.kind == shell::SetupResult::Kind::Failed) {
        // Started from the menu, nobody reads standard error: the box says
        // why, and where the files it could not write live (a full disk or
        // a folder made read-only is found there).
        std::string message = setup.message;
        if (!launch.data_dir.empty()) message += " Corvex keeps its files in " + launch.data_dir.string() + ".";
        std::fprintf(stderr, "%s\n", message.c_str());
        if (window->widget()) gtk_widget_hide(window->widget());
        platform::alert("Corvex could not start", message);
        return 1;
    }
    if (setup.kind == shell::SetupResult::Kind::EndProcess) return exit_at_start.value_or(setup.exit_code);
    if (report) {
        Json skipped = Json::array();
        for (auto s : setup.skipped) skipped.push_back(std::string(s));
        report->write("setup-done", {{"data_dir", launch.data_dir.string()}, {"skipped", skipped}});
    }

    // An exit asked for during the start-up goes the usual way now.
    if (exit_at_start) window->request_exit(*exit_at_start);
    main_loop_running = true;
    gtk_main();
    g_source_remove(sigterm);
    g_source_remove(sigint);
    g_source_remove(sighup);
    // The widgets are gone; the window object itself stays until the process
    // ends, because commands still running on worker threads may hold it as
    // their host (its events then go nowhere).
    window->destroy();
    (void)window.release();
    if (app::restart_requested()) {
        // Returns only when the program could not be started again.
        auto again = app::restart_now();
        if (!again) std::fprintf(stderr, "%s\n", again.error().message.c_str());
    }
    return exit_code;
}

}  // namespace corvex::shell
