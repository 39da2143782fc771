// The two ways features beyond the companion client run `cor-vex`: a command
// line handed to bash with the person's login environment, or the executable
// started directly with an argument list, optional standard input and extra
// variables.
//
// Both place the run in the project root of the given folder
// (`companion::project_root`: the folder itself, or a worktree's main checkout;
// never a broad folder such as the home folder), with
// COR_VEX_PROJECT_ROOT set to it) or, for a folder in no project, in the
// folder itself (with COR_VEX_PROJECT_ROOT removed), set NO_COLOR=1, stop the
// run's whole process group at the deadline, and note every run in the
// companion's call record. Standard output is capped at `kOutputMax`: past
// it the run is stopped and fails with `kTooMuch`, never half an answer.
// They block: call them from a worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace corvex::instance {

namespace fs = std::filesystem;

// What a run that ended printed. A non-zero exit is an answer, not a failure.
struct Ran {
    bool success = false;  // exit code 0
    std::string out;       // standard output, invalid UTF-8 replaced
    std::string err;       // standard error, the same
};

// An answer, or the sentence why there is none (not started, overran).
using Outcome = std::expected<Ran, std::string>;

// The failure of a run that did not end before its deadline.
inline constexpr std::string_view kLate = "cor-vex did not answer in time";
// The failure of a direct run without an executable.
inline constexpr std::string_view kNotFound = "cor-vex was not found on this computer";

// The failure of a run whose standard output went past `kOutputMax`.
inline constexpr std::string_view kTooMuch = "cor-vex printed more than 64 MiB, so its answer was dropped";
inline constexpr std::uint64_t kOutputMax = std::uint64_t{64} << 20;

// The limit of `run` and `run_argv`: 25 s.
std::chrono::nanoseconds shell_limit();

// Runs `line` (it begins with "cor-vex"; every value in it is quoted by the
// caller for POSIX shells) with `/bin/bash -c line` and the login
// environment, no standard input, within `shell_limit()`. bash, not the
// person's login shell: a shell of other rules (fish, nu) would read the
// quoting differently. A missing companion is then an answer whose standard
// error says "command not found".
Outcome run(std::string_view line, const fs::path& folder);

// Runs the companion's executable with `args` (no shell), the login
// environment and then `env` set over it, `input` on standard input when
// given, within `deadline`. Without an executable: `kNotFound`.
Outcome run_argv_env(const std::vector<std::string>& args, const fs::path& folder,
                     const std::optional<std::string>& input, std::chrono::nanoseconds deadline,
                     const std::vector<std::pair<std::string, std::string>>& env);

// `run_argv_env` without extra variables.
Outcome run_argv_with(const std::vector<std::string>& args, const fs::path& folder,
                      const std::optional<std::string>& input, std::chrono::nanoseconds deadline);
// No input, `shell_limit()`, no extra variables.
Outcome run_argv(const std::vector<std::string>& args, const fs::path& folder);
// `run_argv` entered in the call record under `label` (a command line a
// person could paste) rather than the bare joined arguments.
Outcome run_argv_labelled(const std::vector<std::string>& args, const fs::path& folder, std::string_view label);

// Whether an error text (a failure, or a shell's standard error) says the
// companion is missing: one of seven phrases, compared in lower case.
bool is_not_installed(std::string_view text);

// Places, starts and waits for a prepared command (see the header comment).
Outcome wait_child_with(process::Command command, const fs::path& folder, const std::optional<std::string>& input,
                        std::chrono::nanoseconds deadline);

namespace testing {
// Replaces the limit of `run` (tests of the time limit); zero restores 25 s.
void set_shell_limit(std::chrono::nanoseconds limit);
}  // namespace testing

}  // namespace corvex::instance
