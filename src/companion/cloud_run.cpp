/*
 * Runs `cor-vex` to its end and gives back what it printed or a sentence saying why there is none.
 * `run` prepares a bash line and `run_argv_as` the executable with its arguments; both add the
 * login environment, hand the command to `wait_child_with` for its folder, last variables and
 * deadline, and then enter the outcome in the call record. The other `run_argv` forms only fill in
 * defaults or the recorded text. The one shared state is the atomic time limit that tests may
 * replace.
 */
#include "companion/cloud_run.hpp"

#include <atomic>

#include "base/utf8.hpp"
#include "companion/instance.hpp"
#include "companion/project_root.hpp"
#include "platform/off_main.hpp"
#include "platform/shellenv.hpp"

namespace corvex::instance {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::nanoseconds kShellLimit = 25s;
// In nanoseconds; zero or less means that `kShellLimit` applies.
std::atomic<std::int64_t> g_shell_limit{0};

// Counts as a success only when the run ended with exit code 0; a failure without an answer has no
// `success` to read, so `outcome` is tested first.
void note_run(std::string_view command_text, Clock::time_point started, const Outcome& outcome) {
    instance::record(instance::cli_label(command_text), Clock::now() - started, outcome && outcome->success);
}

}  // namespace

std::chrono::nanoseconds shell_limit() {
    const auto set = g_shell_limit.load();
    return set > 0 ? std::chrono::nanoseconds(set) : kShellLimit;
}

namespace testing {
void set_shell_limit(std::chrono::nanoseconds limit) { g_shell_limit = limit.count(); }
}  // namespace testing

Outcome wait_child_with(process::Command command, const fs::path& folder, const std::optional<std::string>& input,
                        std::chrono::nanoseconds deadline) {
    // Set here, after the callers filled in their variables, so the project root and NO_COLOR win
    // over the same names in the login environment or in `env`.
    if (auto root = companion::project_root(folder.string())) {
        command.cwd = *root;
        command.set_env("COR_VEX_PROJECT_ROOT", *root);
    } else {
        command.cwd = folder;
        // Removed so that a value from the login environment cannot name another project.
        command.unset_env("COR_VEX_PROJECT_ROOT");
    }
    command.set_env("NO_COLOR", "1");
    auto ran = off_main::output_within(std::move(command), deadline, {.out_limit = kOutputMax, .input = input});
    if (ran && ran->out_too_large) return std::unexpected(std::string(kTooMuch));
    if (!ran) {
        // A timeout is told from other failures only by its text, which is built from the
        // deadline; both calls must therefore get the same value.
        if (ran.error().message == off_main::timed_out_text(deadline)) return std::unexpected(std::string(kLate));
        return std::unexpected(ran.error().message);
    }
    // A non-zero exit comes through here too, with `success` false and both outputs kept.
    return Ran{.success = ran->status.success(), .out = utf8::lossy(ran->out), .err = utf8::lossy(ran->err)};
}

Outcome run(std::string_view line, const fs::path& folder) {
    // Taken before the login environment is read, so the recorded time includes that.
    const auto started = Clock::now();
    process::Command command("/bin/bash", {"-c", std::string(line)});
    if (auto login = shellenv::login_env()) {
        for (const auto& [name, value] : *login) command.set_env(name, value);
    }
    Outcome outcome = wait_child_with(std::move(command), folder, std::nullopt, shell_limit());
    note_run(line, started, outcome);
    return outcome;
}

namespace {
Outcome run_argv_as(const std::vector<std::string>& args, const fs::path& folder,
                    const std::optional<std::string>& input, std::chrono::nanoseconds deadline,
                    const std::vector<std::pair<std::string, std::string>>& env, std::string_view text) {
    const auto started = Clock::now();
    Outcome outcome;
    if (auto bin = instance::binary()) {
        process::Command command(bin->string(), args);
        if (auto login = shellenv::login_env()) {
            for (const auto& [name, value] : *login) command.set_env(name, value);
        }
        // After the login environment, so that the caller's value wins for a name in both.
        for (const auto& [name, value] : env) command.set_env(name, value);
        outcome = wait_child_with(std::move(command), folder, input, deadline);
    } else {
        // Nothing was started, yet the attempt is still recorded below as a failed call.
        outcome = std::unexpected(std::string(kNotFound));
    }
    note_run(text, started, outcome);
    return outcome;
}
}  // namespace

Outcome run_argv_env(const std::vector<std::string>& args, const fs::path& folder,
                     const std::optional<std::string>& input, std::chrono::nanoseconds deadline,
                     const std::vector<std::pair<std::string, std::string>>& env) {
    // Joined without quoting, for the call record only; the process gets `args` as separate
    // values. Input and extra variables do not appear in it.
    std::string text = "cor-vex";
    for (const auto& a : args) text += " " + a;
    return run_argv_as(args, folder, input, deadline, env, text);
}

Outcome run_argv_labelled(const std::vector<std::string>& args, const fs::path& folder, std::string_view label) {
    return run_argv_as(args, folder, std::nullopt, shell_limit(), {}, label);
}

Outcome run_argv_with(const std::vector<std::string>& args, const fs::path& folder,
                      const std::optional<std::string>& input, std::chrono::nanoseconds deadline) {
    return run_argv_env(args, folder, input, deadline, {});
}

Outcome run_argv(const std::vector<std::string>& args, const fs::path& folder) {
    return run_argv_env(args, folder, std::nullopt, shell_limit(), {});
}

bool is_not_installed(std::string_view text) {
    // Must be in lower case, as the text is lowered before the search. The first phrase also
    // matches `kNotFound`, so failures of direct runs are recognised like bash's "command not
    // found".
    static constexpr std::string_view kPhrases[] = {
        "cor-vex was not found", "is not recognized", "command not found", "os error 2",
        "no such file or directory", "cannot find the file", "program not found",
    };
    const std::string lower = utf8::lower(text);
    for (auto phrase : kPhrases) {
        if (lower.find(phrase) != std::string::npos) return true;
    }
    return false;
}

}  // namespace corvex::instance
