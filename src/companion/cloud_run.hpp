// The two ways features beyond the companion client run `cor-vex`: a command
// line handed to the person's login shell, or the executable started directly
// with an argument list, optional standard input and extra variables.
//
// Both place the run in the project root of the given folder
// (`attach::project_root`: the folder itself, or a worktree's main checkout;
// never a broad folder such as the home folder), with
// COR_VEX_PROJECT_ROOT set to it) or, for a folder in no project, in the
// folder itself (with COR_VEX_PROJECT_ROOT removed), set NO_COLOR=1, stop the
// run's whole process group at the deadline, and note every run in the
// companion's call record. They block: call them from a worker.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace corvex::cloud {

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

// The limit of `run`: 25 s.
std::chrono::nanoseconds shell_limit();

// Runs `line` (it begins with "cor-vex"; every value in it is quoted by the
// caller) with `<login shell> -c line`, no standard input, within
// `shell_limit()`.
Outcome run(std::string_view line, const fs::path& folder);

// Runs the companion's executable with `args` (no shell), the login
// environment and then `env` set over it, `input` on standard input when
// given, within `deadline`. Without an executable: `kNotFound`.
Outcome run_argv_env(const std::vector<std::string>& args, const fs::path& folder,
                     const std::optional<std::string>& input, std::chrono::nanoseconds deadline,
                     const std::vector<std::pair<std::string, std::string>>& env);

// Places, starts and waits for a prepared command (see the header comment).
Outcome wait_child_with(process::Command command, const fs::path& folder, const std::optional<std::string>& input,
                        std::chrono::nanoseconds deadline);

namespace testing {
// Replaces the limit of `run` (tests of the time limit); zero restores 25 s.
void set_shell_limit(std::chrono::nanoseconds limit);
}  // namespace testing

}  // namespace corvex::cloud
