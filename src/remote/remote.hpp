// Remote hosts: the parts of the SSH runner that other subsystems build on.
//
// The checks and script texts: alias and folder rules, the host folder
// expression and jail guard, pinned tmux paths, a session's tmux run record
// and the scripts that end a session on a host. `run` reaches the host
// through the SSH runner (runner.hpp). The data folder is remembered at
// start-up for the files the host-side modules keep there.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "hostfs/ssh_start.hpp"
#include "remote/legacy.hpp"

namespace corvex::remote {

// The outcome of a host script that ran to its end.
struct Out {
    std::string out;  // standard output, raw bytes
    std::string err;  // standard error, trimmed
    std::optional<int> code;
    bool ok = false;  // exit code 0
};


using Runner = std::function<std::expected<Out, std::string>(const std::string& alias, const std::string& script,
                                                             std::chrono::milliseconds limit)>;

// Runs `script` with bash on the host `alias` within `limit`: the PATH
// prelude, a line feed and the script piped into "ssh ... -T alias -- bash
// -s" (runner.hpp). Fails with "invalid host" for an alias that breaks
// `alias_ok` (nothing is started), the sentence of a failed start, or
// "<alias> did not answer within <N> s"; a non-zero exit is an `Out`.
[[nodiscard]] std::expected<Out, std::string> run(const std::string& alias, const std::string& script,
                                                  std::chrono::milliseconds limit);

// The rule for a host alias (hostfs/ssh_start, which the file service
// below shares).
using hostfs::alias_ok;

// The lexical rule for a host folder before it enters a script: 1 to 1024
// bytes, no control character, not beginning with "-", "~/..." or absolute,
// no "." or ".." piece, and inside ~/src or an Orchestrator folder.
bool jail_ok(std::string_view folder);

// POSIX single quoting: one shell word that the shell passes on unchanged.
std::string sq(std::string_view text);

// The shell expression of a host folder: "~" and "~/..." let the host's
// shell expand $HOME, the rest is single-quoted.
std::string rexpr(std::string_view folder);

// The one-line guard that refuses to go on ("@@jail", the resolved folder,
// exit status 9) unless the folder in shell variable `var` resolves inside
// ~/src or an Orchestrator folder on the host.
std::string jail_sh(std::string_view var);

// An absolute path of 1 to 4095 bytes without control characters or a ".."
// piece: safe to name a tmux program or socket.
bool pin_ok(std::string_view path);

// An agent session pinned in tmux on a host.
struct HostRun {
    std::string alias;
    std::string tmux_id;  // "$" and digits
    std::uint64_t created = 0;
    std::uint32_t pane = 0;
    std::string tmux_bin;
    std::string tmux_sock;

    bool operator==(const HostRun&) const = default;
    // A valid alias, a tmux id of "$" and digits, and a pane above 1.
    bool valid() const;
    // The single-quoted tmux program, " -S " and the single-quoted socket.
    std::string tmux() const;
    // {"alias", "tmux_id", "created", "pane", "tmux_bin", "tmux_sock"}.
    Json to_json() const;
    // Needs "alias", "tmux_id", "created" and "pane"; the paths default to "".
    static std::optional<HostRun> from_json(const Json& doc);
};

// "cloud-" and the id's ASCII letters, digits and "-".
std::string tmux_name(std::string_view id);

// The settings file, the MCP file pattern and the launch file of a session
// in the app's folder on a host; none unless the id is 1 to 64 ASCII
// letters, digits and "-".
std::optional<std::vector<std::string>> session_files(std::string_view id);

// One shell line that prints "@@same" only while `tmux` still shows the
// recorded session (id, creation time, name and pane); `grep` stands for grep.
std::string same_script(std::string_view tmux, std::string_view grep, std::string_view id, const HostRun& run);

// Kills the session's tmux session by name on the app's server and removes
// its files; a run that succeeds means the end is done.
std::string end_script(std::string_view id);

// The same end for a pinned session: killed only while tmux still shows the
// recorded session, files removed only when no session of its name is left.
std::string proved_end_script(std::string_view tmux, std::string_view id, const HostRun& run);

// Remembers the app's data folder (start-up).
void init(const std::filesystem::path& data_dir);
// `name` in the remembered data folder; none before `init`.
std::optional<std::filesystem::path> data_file(std::string_view name);

namespace detail {
// The runner a test installed, or an empty one.
Runner test_runner();
}  // namespace detail

namespace testing {
// Replaces what `run` does after the alias check; an empty runner restores it.
void set_runner(Runner runner);
// Forgets the data folder.
void forget_data_dir();
}  // namespace testing

}  // namespace corvex::remote
