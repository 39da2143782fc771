// The platform layer: home and data folders, finding executables, the shells a
// terminal can start in, quoting for them, the command lines that start agents
// and terminals, and detached starts.
//
// Everything here reads the environment and the file system afresh on each
// call unless a function says otherwise; only the Python launcher is kept.
// An environment variable whose value is not valid UTF-8 counts as unset
// (only `on_path` takes the raw PATH).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"

namespace corvex::platform {

namespace fs = std::filesystem;

// The application's identifier; it names the data folder.
inline constexpr std::string_view kAppId = "com.corvex.workspace";

// ---------------------------------------------------------------------------
// Environment and folders

// Maps a variable name to its value, or none. An empty value is given as an
// empty text; the rules of each caller decide what it means.
using EnvLookup = std::function<std::optional<std::string>(std::string_view)>;

// The named variable of this process; none when unset or not valid UTF-8.
std::optional<std::string> env_text(std::string_view name);
// `env_text` as a lookup.
EnvLookup process_env();

// The home folder by the lookup: `HOME` when it is non-empty and absolute,
// else none. The password database is not consulted.
std::optional<std::string> home_from(const EnvLookup& lookup);

// The home folder of this process: `HOME` (non-empty, valid UTF-8,
// absolute), else the password database's home of the current user when it is
// absolute, else none.
std::optional<fs::path> home_var_os();

// `home_var_os` as text; an absent (or non-UTF-8) home gives the error
// "environment variable not found", as a plain read of an unset variable does.
[[nodiscard]] Result<std::string> home_var();

// `home_var_os`, else "/". Never fails.
fs::path home();

// The data folder: `$XDG_DATA_HOME/com.corvex.workspace` when that variable is
// absolute, else `<home>/.local/share/com.corvex.workspace`. Not created here.
fs::path app_data_dir();

// The path of this program's own executable (/proc/self/exe), or none when
// the link cannot be read.
std::optional<fs::path> running_executable();

// Creates the data folder (and missing parents) with mode 0700 whatever the
// umask; an existing folder is set to 0700 when it is not. Fails with a
// sentence naming the folder when it cannot be created or made private, or a
// non-folder stands in its place.
[[nodiscard]] Result<fs::path> ensure_data_dir();

// Candidate configuration folders of a command-line tool, in the order to try
// them: `$XDG_CONFIG_HOME/<name>` whenever that variable is set (an empty
// value gives the bare, relative name), `$APPDATA/<name>` when non-empty, then
// `<home>/Library/Application Support/<name>` and `<home>/.config/<name>`,
// where home is `HOME`, else `USERPROFILE` (each only when non-empty), else the
// empty path. Nothing is checked on disk.
std::vector<fs::path> cli_config_dirs(const EnvLookup& lookup, std::string_view name);

// True for "\\?\..." and for a drive letter, a colon and a slash or backslash.
// UNC paths, bare drives ("C:") and drive-relative texts ("C:x") are not.
bool windows_abs(std::string_view path);
// False for the empty text; true for a leading slash; else `windows_abs`.
bool abs_text(std::string_view path);

// ---------------------------------------------------------------------------
// Finding executables

// The Windows rule: a command name stands for itself with each extension of
// PATHEXT appended. It exists for the same search on every system; on Linux
// every caller passes `kPlatformExtRule` (off).
enum class ExtRule { Off, Windows };
inline constexpr ExtRule kPlatformExtRule = ExtRule::Off;

// The extension list used when PATHEXT gives no usable entry.
inline constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

// The file-name suffix of executables on this system ("" on Linux).
inline constexpr std::string_view kExeSuffix = "";

// The file names to try for `name`, in order. Rule off: the name alone. Rule
// on: the name alone when it already ends in a listed extension (compared
// without case), else the name with each listed extension appended (lower
// case), without the bare name.
std::vector<std::string> exe_candidates(std::string_view name, ExtRule rule,
                                        std::optional<std::string_view> pathext);

// `PATHEXT` of this process; none when unset or not valid UTF-8.
std::optional<std::string> pathext_var();

// PATH split on this system: at ':'; an empty entry (an empty value is one) is
// the empty path, which makes a candidate relative to the current folder.
std::vector<fs::path> split_path_list(std::string_view value);
// PATH split by the Windows rule: at ';' except between double quotes, the
// quote characters dropped, an empty entry as the empty path.
std::vector<fs::path> split_windows_path_list(std::string_view value);

// The runnable test of this system: a regular file (links followed) that the
// process may execute.
bool runnable(const fs::path& path);

using RunnableTest = std::function<bool(const fs::path&)>;

// The first folder/candidate path that passes `test`, folders outermost (an
// early folder's later candidate beats a later folder's first); none when
// nothing passes.
std::optional<fs::path> find_exe_in(const std::vector<fs::path>& folders, std::string_view name,
                                    ExtRule rule, std::optional<std::string_view> pathext,
                                    const RunnableTest& test);

// As `find_exe_in` with `runnable`, but with the Windows rule on an ".exe" in
// any folder wins over every other form first.
std::optional<fs::path> find_exe_prefer_exe_in(const std::vector<fs::path>& folders,
                                               std::string_view name, ExtRule rule,
                                               std::optional<std::string_view> pathext);

// `find_exe_prefer_exe_in` with this system's rule and this process's PATHEXT.
std::optional<fs::path> find_exe_prefer_exe(std::vector<fs::path> folders, std::string_view name);

// A command given with a folder part: the first candidate of the whole path
// (this system's rule) that is runnable, or none.
std::optional<fs::path> find_exe_at_path(std::string_view path);

// The absolute folders of a PATH value (split as `split_path_list`), in
// order; a relative entry, the empty one included, is dropped, since what it
// names depends on the folder the app happens to run in.
std::vector<fs::path> absolute_path_folders(std::string_view value);

// The one PATH walk: the first `folder / name` of `folders`, in order, that is
// `runnable`; none when no folder holds one. No extension is added, and the
// folders are taken as given (an empty one is the current folder).
std::optional<fs::path> first_runnable(const std::vector<fs::path>& folders, std::string_view name);

// The first folder of the raw PATH holding a runnable file of exactly `name`;
// none when PATH is unset or nothing matches. No extension is added.
std::optional<fs::path> on_path(std::string_view name);

// `name` with this system's executable suffix.
std::string exe(std::string_view name);

// A way to start Python: the program and its leading arguments.
struct Launcher {
    std::string program;
    std::vector<std::string> args;
    bool operator==(const Launcher&) const = default;
};

// The Python 3 launcher: the first of "py -3", "python" and "python3" that
// runs Python 3. Probed once per process (concurrent first callers wait for
// that one run); later calls return the kept answer, none included.
std::optional<Launcher> python3();

// The launchers `python3` tries, in its order.
std::vector<Launcher> python_candidates();

// The first launcher of `candidates` that `probe` accepts, copied; none when
// the probe accepts none.
std::optional<Launcher> first_python(const std::vector<Launcher>& candidates,
                                     const std::function<bool(const Launcher&)>& probe);

// ---------------------------------------------------------------------------
// Shells

// The person's shell: `$SHELL` when it is an absolute path to a runnable file,
// else the password database's shell when runnable, else "/bin/sh".
std::string login_shell();

// The kind of a shell; the first four form the POSIX family.
enum class ShellKind { Zsh, Bash, Fish, Posix, PowerShell, Cmd, Wsl };

std::string_view to_string(ShellKind kind);
// True for zsh, bash, fish and posix.
bool posix_family(ShellKind kind);

// Classifies a program by its file name (after the last slash or backslash,
// lower-cased, a final ".exe" removed). Anything unknown is posix.
ShellKind shell_kind(std::string_view program);

// One shell a terminal or session can start in.
struct Shell {
    std::string id;    // the program path as given, or "wsl:" and the distribution
    std::string path;  // the program to run
    ShellKind kind = ShellKind::Posix;
    std::string name;  // the display name
    std::optional<std::string> distro;

    // The shell for a program path (id and path both `program`).
    static Shell at(std::string program);
    // A WSL distribution started through `wsl_program`.
    static Shell wsl(std::string wsl_program, std::string_view distribution);

    // {"id","path","kind","name"} and "distro" only when present.
    Json to_json() const;
    bool operator==(const Shell&) const = default;
};

// The programs of an /etc/shells text: one absolute path a line, white space
// trimmed, blank lines and '#' comments skipped, in file order.
std::vector<std::string> parse_etc_shells(std::string_view text);

// Resolves a program to its real path when it is runnable; none otherwise.
using ShellProbe = std::function<std::optional<std::string>(const std::string&)>;

// False for programs that /etc/shells may list but that are no shell to run
// a terminal's command lines in: tmux, screen, byobu and git-shell, by file name.
bool offered_as_shell(std::string_view program);

// The shell list: the login shell first (always), then each listed program
// that is offered as a shell (by its name and its real path's name) and that
// the probe finds. An entry is dropped when an earlier one has the same real
// path, or the same kind and display name.
std::vector<Shell> shell_list(const std::string& login, const std::vector<std::string>& listed,
                              const ShellProbe& probe);

// The shells of this computer: the login shell, then /etc/shells. Never fails;
// what cannot be found is left out. Reads the file system; call it off the UI
// thread.
std::vector<Shell> shells();
// The same with the list read from `etc_shells` (a missing file lists nothing).
std::vector<Shell> shells_listed_in(const fs::path& etc_shells);

// The shell for a chosen id: absent or empty gives the login shell (nothing is
// listed); otherwise the first entry of `shells()` with exactly that id.
// Fails with "The shell <id> isn't on this computer (any more). Pick another one."
[[nodiscard]] Result<Shell> resolve_shell(const std::optional<std::string>& id);

// The quoting syntax of a shell.
class Syntax {
public:
    enum Value { Posix, PowerShell };
    constexpr Syntax(Value v) : m_value(v) {}  // NOLINT: implicit on purpose

    // PowerShell for programs of the powershell kind, Posix for every other.
    static Syntax of(std::string_view program);

    // One argument quoted for this syntax. Posix: always single-quoted, with
    // each ' written as '\''. PowerShell: the Windows command-line rule
    // (unchanged when non-empty and free of blanks and double quotes).
    std::string quote(std::string_view arg) const;

    constexpr Value value() const { return m_value; }
    constexpr bool operator==(const Syntax&) const = default;

private:
    Value m_value;
};

// A PowerShell single-quoted literal: each single quote (U+0027 and the
// typographic U+2018 to U+201B) doubled; nothing else changed.
std::string ps_literal(std::string_view text);

// The facts `platform_info` answers.
struct PlatformInfo {
    std::string os;
    std::string arch;
    std::string file_manager;
    Shell shell;
    std::vector<Shell> shells;
    bool keychain = true;

    // {"os","arch","fileManager","shell","shells","keychain"} in that order.
    Json to_json() const;
};

// This computer's facts: "linux", the machine's architecture, "Files", the
// login shell and `shells()`, keychain true. Never fails.
PlatformInfo platform_info();


// ---------------------------------------------------------------------------
// Command lines

using Argv = std::vector<std::string>;
// (name, value) pairs in order.
using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// The argument list that runs `line` once in the shell `program`.
Argv shell_argv(const std::string& program, std::string line);

// The argument list of an interactive shell for a terminal; `cwd` is used only
// by WSL shells ("~" when empty).
Argv terminal_argv(const Shell& shell, std::string_view cwd);

// What an agent start needs. `command` is already quoted by the caller.
struct AgentLaunch {
    Syntax syntax = Syntax::Posix;
    EnvPairs assign;  // variables the agent sees with these values
    EnvPairs moved;   // (new name, current name): the value moves to the new name
    std::string command;
    std::string shell;  // the shell program path
};

// The one line that gives the agent its variables and takes them away again.
std::string agent_line(const AgentLaunch& launch);

// The argument list that runs an agent line in a visible terminal and leaves
// an interactive shell behind.
Argv agent_argv(const std::string& program, std::string line);

// The argument list that runs the agent without a terminal and ends with it.
Argv headless_argv(const AgentLaunch& launch);

// The line as UTF-16LE in padded standard Base64: what -EncodedCommand reads.
std::string encode_ps_command(std::string_view line);

// Writes `contents` to a new file "rurud-ozeder-<tag>-<pid>-<ns>.args" in the
// temporary folder (the tag reduced to at most 64 ASCII letters, digits and
// '-'), created exclusively with mode 0600 since it carries arguments. Fails
// with the system's error; a file created but not written whole is left.
[[nodiscard]] Result<fs::path> write_args_file(std::string_view tag, std::string_view contents);

// The PowerShell text that runs Claude Code with the arguments read (and
// deleted) from `args_file`.
std::string claude_call(std::string_view args_file);

enum class ExitShell { Windows, Posix };
// A command that only exits with `code`: cmd with "/d", "/c" (COMSPEC trimmed,
// else "cmd.exe") for Windows, else "/bin/sh", "-c"; "exit <code>" last.
Argv exit_argv(std::uint32_t code, ExitShell flavour, std::optional<std::string_view> comspec);

// ---------------------------------------------------------------------------
// Detached starts

// Starts `command` to run on its own: standard streams on /dev/null, its own
// process group, nothing kept; its end is reaped in the background so no
// zombie stays. Fails with the start error's text (exec failures included).
[[nodiscard]] Status spawn(process::Command command);

}  // namespace corvex::platform
