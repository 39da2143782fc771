/*
 * Starts one session and answers its process id. A start for an SSH host is handed over at once;
 * otherwise the shell is resolved, the session takes a ticket, and a `claude` start goes to
 * `start_claude` with that ticket. Other kinds go on here: role, folder, command line and
 * environment are prepared, a cloud connection may first enrol the device, and the terminal is
 * spawned last. The ticket is checked again just before the spawn, because the steps before it can
 * take time. Orchestrator registration follows only a successful start.
 */
#include "attach/registers.hpp"
#include "session_start/spawn_session.hpp"

#include <cstdlib>
#include <limits>

#include "agents/neighbours.hpp"
#include "agents/session_ids.hpp"
#include "app_state/app_state.hpp"
#include "attach/session.hpp"
#include "base/utf8.hpp"
#include "chat_key/binding.hpp"
#include "cloud/connect_run.hpp"
#include "cloud/managed.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "gateway/health.hpp"
#include "queen_reg/queen_reg.hpp"
#include "orchestrator/queen_vault.hpp"
#include "platform/nofollow.hpp"
#include "platform/platform.hpp"
#include "pty/pty.hpp"
#include "rights/starts.hpp"
#include "roles/catalogue.hpp"
#include "session_start/claude_start.hpp"
#include "session_start/host_start.hpp"
#include "terminals/launch.hpp"

namespace corvex::session_start {

namespace fs = std::filesystem;

namespace {

// The program and arguments of a local terminal that does not run Claude Code.
// `chosen` is the shell plain terminals run in; `line_shell` the program that
// runs command lines.
Result<std::vector<std::string>> terminal_command(const SpawnArgs& a, const platform::Shell& chosen,
                                                  const std::string& line_shell, const fs::path& folder) {
    // Taken from the shell that will run the line, not from the chosen one: with WSL chosen, the
    // line goes to the login shell, and the script must suit that one.
    const bool powershell = platform::shell_kind(line_shell) == platform::ShellKind::PowerShell;
    auto shell_argv = [&](std::string line) { return platform::shell_argv(line_shell, std::move(line)); };
    // Consent is looked at before the vault, so a call carrying both runs the consent line. With
    // neither, it is a plain team connect.
    if (a.cloud_connect) {
        if (a.share_consent) {
            auto line = terminals::launch::consent_line(*a.share_consent);
            if (!line) return fail("Not a sharing request Corvex made. Nothing was started.");
            return shell_argv(*line);
        }
        if (a.queen_vault) {
            auto line = queen_vault::share_script(*a.queen_vault, powershell);
            if (!line) return fail("Not a team id. Nothing changed.");
            return shell_argv(*line);
        }
        return shell_argv(terminals::launch::connect_line());
    }
    // Both belong to a cloud connection. Without that flag their mere presence, even as an empty
    // string, fails the start rather than opening an ordinary shell.
    if (a.share_consent) return fail("Not a sharing request Corvex made. Nothing was started.");
    if (a.queen_vault) return fail("Not a team id. Nothing changed.");
    if (a.instance_action) {
        auto line = health::action_line(*a.instance_action);
        if (!line) return fail("Unknown Corvex action.");
        // Runs only once the action has been recognised, so an unknown action has no effect before
        // it is refused.
        health::before_action(*a.instance_action);
        return shell_argv(*line);
    }
    if (a.login) {
        auto line = terminals::launch::login_line(*a.login);
        if (!line) return fail("Unknown agent.");
        return shell_argv(*line);
    }
    // No special request is left: an interactive terminal in the chosen shell itself, which may be
    // cmd or WSL.
    return platform::terminal_argv(chosen, folder.string());
}

// A `LANG` that is set but empty gives an empty string, not none.
std::optional<std::string> app_lang() {
    if (const char* l = std::getenv("LANG")) return std::string(l);
    return std::nullopt;
}


Result<std::uint32_t> spawn_here_or_there(const SpawnArgs& a, const SpawnPlace& place) {
    // Comes first because the shell and folder checks below look at this computer, where a host's
    // folder need not exist.
    if (a.host_session()) return start_on_host(a, place);
    if (a.tui && !a.tui->empty())
        return fail(utf8::shortened(*a.tui) + " runs in a terminal only on an SSH host. The session was not started.");

    platform::Shell chosen;
    if (a.shell && !a.shell->empty()) {
        TRY(chosen, platform::resolve_shell(a.shell));
    } else {
        chosen = platform::Shell::at(platform::login_shell());
    }
    // cmd and WSL cannot run our command lines: those go to the login shell.
    const std::string line_shell = chosen.kind == platform::ShellKind::Cmd || chosen.kind == platform::ShellKind::Wsl
                                       ? platform::login_shell()
                                       : chosen.path;

    // Taken before the slow work, so that the later checks can tell whether this start is still
    // the current one for the id. `start_claude` is handed the ticket, as no check is made here on
    // its behalf.
    const std::uint64_t ticket = attach::bump(a.id);
    if (a.kind == "claude") return start_claude(a, place, ticket, line_shell);
    if (!attach::ticket_current(a.id, ticket)) return fail("start cancelled");

    // An unknown role is no error: the session simply runs without one.
    std::optional<std::string> role_id;
    // An Orchestrator session ignores the role argument altogether. For others the id found in the
    // catalogue is used, not the text sent.
    if (a.role && !a.role->empty() && !a.queen) {
        if (auto found = roles::find(place.data_dir, *a.role)) role_id = found->id;
    }

    std::vector<terminals::launch::EnvPair> session_part = attach::session_env(a.id);

    std::error_code ec;
    fs::path folder = a.cwd;
    // A folder that is missing, or is a file, falls back to the home folder instead of failing the
    // start. The `ec` overload keeps an unreadable path from throwing.
    if (a.cwd.empty() || !fs::is_directory(folder, ec)) folder = platform::home();
    if (a.queen || a.queen_vault) {
        // Replaces whatever folder was asked for. The result of making it is ignored, so a failure
        // here does not stop the start by itself.
        folder = place.queen_dir;
        (void)nofollow::make_folders(folder);
    }
    // A plain shell is the person's own terminal: no project preparation.
    if (a.kind != "shell")
        terminals::launch::merge_env(session_part, attach::prepare_spawn(folder.string(), role_id, a.queen).env);

    // Built before the enrolment below, so a refused consent, team id, action or agent ends the
    // start before the device is touched.
    TRY(auto argv, terminal_command(a, chosen, line_shell, folder));
    auto env = terminals::launch::terminal_env(a.id, session_part, app_lang());

    // An organisation's token enrols the device before its browser sign-in;
    // what happened is shown in the terminal first. Only the app's exit
    // stops it (the highest stop mark).
    if (a.cloud_connect) {
        constexpr auto kExitOnly = std::numeric_limits<std::uint64_t>::max();
        const managed::Terminal terminal{.host = place.host, .id = a.id};
        // The start waits here for the enrolment. The answer has two layers: `text` tells whether
        // the run gave one, `*text` whether there is anything to show, and output is sent only
        // when both hold.
        auto text = command::frame::blocking<std::optional<std::string>>(
            [&] { return managed::enroll_provisioned(folder, terminal, kExitOnly, chat_key::binders()); });
        if (text && *text) {
            (void)command::with_live_host(place.host,
                                      [&](command::Host& host) { host.emit_output(a.id, **text, nullptr); });
        }
        if (cloud_connect::is_stopped(kExitOnly)) return fail("start cancelled");
    }

    if (a.cloud_connect) agents::share_run_started(a.id);
    // Preparing the project and enrolling may have taken long since the first check; a start no
    // longer current must not open a terminal.
    if (!attach::ticket_current(a.id, ticket)) return fail("start cancelled");
    return place.terminals.spawn(place.host, a.id,
                                 pty::SpawnPlan{.argv = std::move(argv),
                                                .cwd = folder.string(),
                                                .env = std::move(env),
                                                .host = std::nullopt,
                                                .cols = a.cols,
                                                .rows = a.rows});
}

}  // namespace

Result<std::uint32_t> spawn_session(const SpawnArgs& a, const SpawnPlace& place) {
    auto started = spawn_here_or_there(a, place);
    // A running Orchestrator conversation is registered with the companion
    // of the place it runs on.
    if (started && a.queen && a.kind == "claude") {
        // A host of "" or "local" is passed on as none, so each way of naming this computer
        // registers alike.
        queen_reg::queen_started(a.id, a.host_session() ? a.host : std::nullopt, "Derar");
    }
    return started;
}

void register_spawn_command(command::Registry& registry) {
    registry.add("spawn_session", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        // Must precede the guard, which needs the id; a call with unreadable arguments returns
        // before a guard exists.
        TRY(auto args, SpawnArgs::read(call));
        // However the start ends, the session stops counting as being started.
        rights::StartEnd starting(args.id, state);
        // The place borrows the terminals and the state pointer from `state`, which this handler
        // holds until the start has returned. `access` stays empty, which selects model access's
        // own link.
        TRY(auto pid, spawn_session(args, SpawnPlace{.terminals = state->pty,
                                                     .host = call.host(),
                                                     .data_dir = state->data_dir,
                                                     .queen_dir = state->queen_dir,
                                                     .state = state.get()}));
        return Json(pid);
    });
}

}  // namespace corvex::session_start
