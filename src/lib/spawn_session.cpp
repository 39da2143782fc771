/*
 * Turns the arguments of a start request into a running local terminal. SpawnArgs::read fills the
 * struct from the call; spawn_session then refuses what it cannot start, settles the shell and
 * folder, has terminal_command build the argv, and passes everything to the terminal manager. A
 * ticket taken from attach for the session id runs through the start, so that a start overtaken by
 * a newer one, or by a detach or kill, stops before a process is made.
 */
#include "lib/spawn_session.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "attach_session.hpp"
#include "lib/call.hpp"
#include "lib/launch.hpp"
#include "pty.hpp"
#include "share_runs.hpp"

namespace corvex::lib {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHostRefusal =
    "Sessions on SSH hosts cannot be started in this version of Corvex Code yet. The session was not started.";
constexpr const char* kClaudeRefusal =
    "Claude Code sessions cannot be started in this version of Corvex Code yet. The session was not started.";

// A shell a terminal starts in: its program and its kind by file name.
struct Shell {
    std::string path;
    std::string kind;  // "zsh", "bash", "fish", "posix", "powershell"
};

// Directories can pass the X_OK test too, hence the check for a regular file; stat follows
// symlinks, so a link to a shell is accepted.
bool executable_file(const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// Compares the lowercased file name only: "/usr/bin/PWSH" gives "powershell", while "/bin/dash"
// and other unknown names fall back to "posix".
std::string shell_kind(const std::string& path) {
    std::string name = fs::path(path).filename().string();
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "zsh" || name == "bash" || name == "fish") return name;
    if (name == "pwsh" || name == "powershell") return "powershell";
    return "posix";
}

// $SHELL when it is an absolute path to an executable, else the passwd
// entry's shell, else /bin/sh.
std::string login_shell() {
    if (const char* s = std::getenv("SHELL"); s && s[0] == '/' && executable_file(s)) return s;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && pw->pw_shell[0] == '/' &&
                                                   executable_file(pw->pw_shell))
        return pw->pw_shell;
    return "/bin/sh";
}

// The shells a person may pick by name: the login shell and those of
// /etc/shells that exist here, named by their path.
Result<Shell> resolve_shell(const std::string& name) {
    // Asks for a full path, so a bare "zsh" is refused rather than searched for in PATH.
    if (name.starts_with('/') && executable_file(name)) return Shell{name, shell_kind(name)};
    return fail("The shell " + name + " isn't on this computer (any more). Pick another one.");
}

std::string home() {
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    return "/";
}

std::vector<std::string> terminal_argv(const Shell& shell) {
    if (shell.kind == "powershell") return {shell.path, "-NoLogo"};
    return {shell.path, "-l"};
}

// The line travels as one argument and is parsed by the shell itself, so it must already be quoted
// for that shell. The -i flag comes on top of -l so that the interactive startup files are read as
// well, and with them any PATH changes made there.
std::vector<std::string> shell_argv(const Shell& shell, const std::string& line) {
    if (shell.kind == "powershell") return {shell.path, "-NoLogo", "-Command", line};
    return {shell.path, "-l", "-i", "-c", line};
}

// The program and arguments of a local terminal that does not run Claude Code.
Result<std::vector<std::string>> terminal_command(const SpawnArgs& a, const Shell& shell,
                                                  const fs::path& data_dir) {
    const bool powershell = shell.kind == "powershell";
    // Within a cloud connection a sharing request wins over a team vault, and the plain connect
    // line is used when neither is given. The launch functions return nothing for a value they do
    // not accept, which becomes an error before anything runs.
    if (a.cloud_connect) {
        if (a.share_consent) {
            auto line = launch::consent_line(*a.share_consent);
            if (!line) return fail("Not a sharing request Corvex made. Nothing was started.");
            return shell_argv(shell, *line);
        }
        if (a.queen_vault) {
            auto line = launch::vault_share_line(*a.queen_vault, powershell);
            if (!line) return fail("Not a team id. Nothing changed.");
            return shell_argv(shell, *line);
        }
        return shell_argv(shell, launch::connect_line());
    }
    // Outside a cloud connection these two are errors, not ignored, so a malformed sharing request
    // does not quietly open an ordinary terminal.
    if (a.share_consent) return fail("Not a sharing request Corvex made. Nothing was started.");
    if (a.queen_vault) return fail("Not a team id. Nothing changed.");
    // An action is looked at before a login, so a request carrying both runs the action.
    if (a.instance_action) {
        auto line = launch::action_line(*a.instance_action, data_dir);
        if (!line) return fail("Unknown Corvex action.");
        return shell_argv(shell, *line);
    }
    if (a.login) {
        auto line = launch::login_line(*a.login);
        if (!line) return fail("Unknown agent.");
        return shell_argv(shell, *line);
    }
    return terminal_argv(shell);
}

std::optional<std::string> app_lang() {
    if (const char* l = std::getenv("LANG")) return std::string(l);
    return std::nullopt;
}

}  // namespace

// An absent, empty or "local" host all mean this computer.
bool SpawnArgs::host_session() const { return host && !host->empty() && *host != "local"; }

// Stops at the first argument that fails to read and returns its error. The id, kind, cwd, resume,
// cols and rows must be present; the others may be missing.
Result<SpawnArgs> SpawnArgs::read(const Call& call) {
    SpawnArgs a;
    // A missing flag reads as false, but one that opt_arg cannot read as a bool still fails the
    // whole call.
    auto flag = [&](std::string_view key, bool& out) -> Status {
        TRY(auto v, call.opt_arg<bool>(key));
        out = v.value_or(false);
        return {};
    };
    TRY(a.id, call.arg<std::string>("id"));
    TRY(a.kind, call.arg<std::string>("kind"));
    TRY(a.cwd, call.arg<std::string>("cwd"));
    TRY(a.claude_session_id, call.opt_arg<std::string>("claudeSessionId"));
    TRY(a.resume, call.arg<bool>("resume"));
    TRY(a.prompt, call.opt_arg<std::string>("prompt"));
    TRY_VOID(flag("queen", a.queen));
    TRY_VOID(flag("queenAsk", a.queen_ask));
    TRY_VOID(flag("cloudConnect", a.cloud_connect));
    TRY(a.queen_vault, call.opt_arg<std::string>("queenVault"));
    TRY(a.share_consent, call.opt_arg<std::string>("shareConsent"));
    TRY(a.role, call.opt_arg<std::string>("role"));
    TRY(a.model, call.opt_arg<std::string>("model"));
    TRY(a.model_source, call.opt_arg<std::string>("modelSource"));
    TRY(a.effort, call.opt_arg<std::string>("effort"));
    TRY(a.permission, call.opt_arg<std::string>("permission"));
    TRY(a.spawned_by, call.opt_arg<std::string>("spawnedBy"));
    TRY(a.corvex_mode, call.opt_arg<std::string>("corvexMode"));
    TRY(a.login, call.opt_arg<std::string>("login"));
    TRY(a.instance_action, call.opt_arg<std::string>("instanceAction"));
    TRY_VOID(flag("person", a.person));
    TRY_VOID(flag("solo", a.solo));
    TRY_VOID(flag("balance", a.balance));
    TRY(a.host, call.opt_arg<std::string>("host"));
    TRY(a.task, call.opt_arg<std::uint64_t>("task"));
    TRY(a.branch, call.opt_arg<std::string>("branch"));
    TRY(a.on_mac, call.opt_arg<std::string>("onMac"));
    TRY(a.shell, call.opt_arg<std::string>("shell"));
    TRY_VOID(flag("replay", a.replay));
    TRY(a.tui, call.opt_arg<std::string>("tui"));
    TRY_VOID(flag("stream", a.stream));
    TRY(a.cols, call.arg<std::uint16_t>("cols"));
    TRY(a.rows, call.arg<std::uint16_t>("rows"));
    return a;
}

Result<std::uint32_t> spawn_session(const SpawnArgs& a, const SpawnPlace& place) {
    // The refusals down to the shell lookup come before the ticket is taken, so a request turned
    // down here does not disturb another start of the same id.
    if (a.host_session()) return fail(kHostRefusal);
    if (a.tui && !a.tui->empty())
        return fail(*a.tui + " runs in a terminal only on an SSH host. The session was not started.");

    Shell shell;
    if (a.shell && !a.shell->empty()) {
        TRY(shell, resolve_shell(*a.shell));
    } else {
        std::string path = login_shell();
        shell = Shell{path, shell_kind(path)};
    }

    // Taking a ticket outdates earlier ones for this id. detach_pty and kill_pty bump the same
    // counter, which is how they cancel a start that is still under way.
    const std::uint64_t ticket = attach::bump(a.id);
    if (a.kind == "claude") return fail(kClaudeRefusal);
    if (!attach::ticket_current(a.id, ticket)) return fail("start cancelled");

    std::vector<launch::EnvPair> session_part = attach::session_env(a.id);

    std::error_code ec;
    fs::path folder = a.cwd;
    // A folder that is empty, gone or not a directory falls back to home instead of failing the
    // start.
    if (a.cwd.empty() || !fs::is_directory(folder, ec)) folder = home();
    // Queen sessions and vault shares run in their own folder whatever cwd says. It is created on
    // demand, and an error from that is not reported at this step.
    if (a.queen || a.queen_vault) {
        folder = place.queen_dir;
        fs::create_directories(folder, ec);
    }

    // Comes before the share run is recorded, so a refused command line leaves no record behind.
    TRY(auto argv, terminal_command(a, shell, place.data_dir));
    auto env = launch::terminal_env(a.id, session_part, app_lang());

    if (a.cloud_connect) share_runs::add(a.id);
    // Asked again right before the spawn, because a kill may have arrived while the folder and
    // command were being prepared.
    if (!attach::ticket_current(a.id, ticket)) return fail("start cancelled");
    return place.terminals.spawn(place.host, a.id,
                                 pty::SpawnSpec{.argv = std::move(argv),
                                                .cwd = folder.string(),
                                                .env = std::move(env),
                                                .host = std::nullopt,
                                                .cols = a.cols,
                                                .rows = a.rows});
}

}  // namespace corvex::lib
