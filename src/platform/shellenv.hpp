// The person's login-shell environment, given to the programs they would
// normally start from a terminal (git, forge clients, the companion, agents).
//
// One snapshot is kept per process and shared read-only: every caller of a
// capture holds the same map, and a later capture never changes a map that a
// caller holds. A snapshot is taken again when one of seven shell start-up
// files changes or the snapshot is 1800 s old.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace corvex::shellenv {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Variable name to value, names exactly as the environment lists them.
using EnvMap = std::map<std::string, std::string>;
using SharedEnv = std::shared_ptr<const EnvMap>;

// A snapshot is reused while younger than this.
inline constexpr std::chrono::seconds kMaxAge{1800};

// The start-up files watched, in order. Names beginning with ".z" live in
// `$ZDOTDIR` when that is set and non-empty, every other one in the home
// folder.
inline constexpr std::array<std::string_view, 7> kStartupFiles = {
    ".zshenv", ".zprofile", ".zshrc", ".zlogin", ".bash_profile", ".bashrc", ".profile"};

// One start-up file's state: its modification time (links followed), or none
// when its metadata cannot be read. Compared for exact equality.
using FileState = std::optional<fs::file_time_type>;
using StartupStates = std::array<FileState, kStartupFiles.size()>;

// The paths of the start-up files for the current HOME and ZDOTDIR.
std::array<fs::path, kStartupFiles.size()> startup_files();
// Their states, read now. A missing file is an ordinary state, not an error.
StartupStates startup_states();

// One captured environment.
struct Cached {
    StartupStates states;
    Clock::time_point captured;
    SharedEnv env;
};

// The cache behind `login_env`: the slot of the current capture and the slot
// of the most recent map. Lock order: the capture slot before the last-map
// slot; `last` takes only the latter, so it never waits for a capture.
class EnvCache {
public:
    using Capture = std::function<EnvMap()>;
    using Now = std::function<Clock::time_point()>;

    explicit EnvCache(Capture capture, Now now = [] { return Clock::now(); });

    // The current map: reused when the start-up file states are unchanged and
    // the capture is younger than `kMaxAge`, else captured afresh (callers
    // wait for one another, including the capture). Never null.
    SharedEnv get();
    // The map of the most recent capture, or null before the first; never
    // captures and never reads the file system.
    SharedEnv last() const;

private:
    Capture m_capture;
    Now m_now;
    std::mutex m_env_lock;
    std::optional<Cached> m_env;
    mutable std::mutex m_last_lock;
    SharedEnv m_last;
};

// The login environment of this process (see `EnvCache::get`). Captured by
// running the login shell as an interactive login shell and reading its
// environment; when that fails (start error, time limit, no output), the
// program's own environment.
SharedEnv login_env();
// Whether the most recent capture of `login_env` was the login shell's own
// environment (false when it fell back to the program's).
bool login_env_from_shell();

// The most recent login environment, or null when none was captured yet.
SharedEnv login_env_ready();

// A command, not started, that runs `line` with `<login shell> -c line` and
// the login environment set on top of the inherited one.
process::Command command(std::string line);

// The program's own environment; variables that are not valid UTF-8 are left out.
EnvMap own_environment();

// The variables printed by the capture script: the NUL-separated "NAME=VALUE"
// entries that follow the first `marker` in `output`. None when the marker is
// missing or no entry follows it. Entries that are not valid UTF-8 and the
// variables describing the capturing shell itself ("_", "PWD", "OLDPWD",
// "SHLVL") are left out; a later entry wins over an earlier one.
std::optional<EnvMap> parse_env_capture(std::string_view output, std::string_view marker);

// Runs the login shell once and returns its environment, or the program's own
// environment when the run fails. Blocks up to 10 s.
EnvMap capture_login_env();

// The PATH printed by the login PATH script: the text after "__CLOUD_PATH__"
// on the last line that begins with it (lines without their "\n" or "\r\n"),
// output decoded as UTF-8 with invalid bytes replaced. None when no line
// carries the marker or the last such line has nothing after it.
std::optional<std::string> parse_login_path(std::string_view output);

// Runs the login shell as an interactive login shell to print its PATH, under
// a 15 s limit. None on any failure. The app's own lookups use
// `acp::login_path`, the PATH of `login_env`, instead.
std::optional<std::string> capture_login_path();

// "claude --version" and "cor-vex --version" through `command`, each under a
// 20 s limit. Blocking: run them on a worker.
[[nodiscard]] Result<off_main::Output> claude_version();
[[nodiscard]] Result<off_main::Output> companion_version();

}  // namespace corvex::shellenv
