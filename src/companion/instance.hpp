// The companion program `cor-vex` on this computer: finding it, running its
// command line for its output or for its one JSON document, and the call
// record that tallies every exchange with the companion (command line and
// service alike).
//
// Every run starts the executable directly from an argument vector, with the
// login-shell environment, `NO_COLOR=1`, stdin from /dev/null and the home
// folder as working folder, under a deadline that ends the program's whole
// process group. Runs block the calling thread: call them from the blocking
// pool or a worker, never from the UI thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::instance {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The clock of the client's time rules (call statistics, the channel's cache
// and start limit). The steady clock; tests may replace it
// (`testing::set_clock`).
Clock::time_point now();

// ---------------------------------------------------------------------------
// Finding the program

// The executable's file name on this system.
inline constexpr std::string_view kProgram = "cor-vex";

// The companion's executable: a regular file this process may execute, named
// "cor-vex", in the first absolute folder of the login shell's PATH followed
// by this process's PATH ("/usr/local/bin:/opt/homebrew/bin:/usr/bin:/bin"
// when neither is set), else in ~/.local/bin or ~/.cargo/bin. Relative PATH
// entries are never searched. A found path is reused while it still names
// such a file; a miss is searched again on the next call. Never fails.
std::optional<fs::path> binary();

// "<path>:<size in bytes>:<modification time in whole seconds since 1970>"
// of the found executable: a cache key that changes when the companion is
// replaced. None without an executable, when its metadata cannot be read or
// its time lies before 1970.
std::optional<std::string> binary_stamp();

// ---------------------------------------------------------------------------
// Running it

struct RunOutcome {
    std::string out;  // standard output, UTF-8 with invalid sequences replaced
    bool success = false;  // exited on its own with code 0
    std::string err;  // standard error, decoded the same way
};

// One extra variable given to the program.
using ExtraVar = std::pair<std::string, std::string>;

// Runs the companion with `args`. None when no companion is found, it cannot
// be started, or `deadline` passes (its process group is then ended and its
// partial output dropped). With `out_limit`, standard output beyond that many
// bytes ends the program's group at once: the outcome then has empty `out`,
// `success` false and `err` "cor-vex output exceeds the N-byte limit and was
// not read". Standard error is read whole. A descendant that keeps a stream
// open after the program ended delays the answer by at most about a second.
std::optional<RunOutcome> run_binary_env(const std::vector<std::string>& args, const std::optional<ExtraVar>& extra,
                                         std::chrono::nanoseconds deadline, std::optional<std::uint64_t> out_limit);

// `run_binary_env` without extra variable and without byte limit.
std::optional<RunOutcome> run_binary(const std::vector<std::string>& args, std::chrono::nanoseconds deadline);

struct CliJson {
    bool success = false;  // the run's exit success
    Json doc;              // the document picked out of standard output
};

// Runs the companion with `COR_VEX_NO_UPDATE_CHECK=1` and picks its JSON
// document: the whole trimmed output when it is an object or an array, else
// the last line that is a JSON object. Every call, also one without a
// companion, is noted in the call record under `cli_args_label(args)`, ok
// when a document was found. None when the run gave nothing or no document
// was found. The exit code does not decide: a non-zero exit with a document
// gives (false, document).
std::optional<CliJson> cli_json_within(const std::vector<std::string>& args, std::chrono::nanoseconds deadline,
                                       std::optional<std::uint64_t> out_limit);

// `cli_json_within` without byte limit.
std::optional<CliJson> cli_json(const std::vector<std::string>& args, std::chrono::nanoseconds deadline);

// The JSON document of a run's standard output, by the rule of
// `cli_json_within`. Parsed with the nesting limit of outside text.
std::optional<Json> pick_json(std::string_view output);

// ---------------------------------------------------------------------------
// The call record

struct CallEntry {
    std::uint64_t calls = 0;
    std::uint64_t failed = 0;
    std::chrono::nanoseconds total{0};
    std::chrono::nanoseconds longest{0};
    bool operator==(const CallEntry&) const = default;
};

// The figures of the call record at one moment.
struct CallRecord {
    std::optional<Clock::time_point> first;  // the first note since start
    std::map<std::string, CallEntry, std::less<>> labels;
};

// Notes one call under `label`. Never fails; a record damaged by an earlier
// failure inside its lock notes nothing.
void record(std::string_view label, std::chrono::nanoseconds duration, bool ok);

// A copy of the call record; none when the record is damaged.
std::optional<CallRecord> calls();

// The label of a call whose command line is known only as one shell command
// text: "cli " and up to three words after the first "cor-vex " that consist
// of lower-case ASCII letters and "-" and do not begin with "-" ("cli " alone
// when none does); "cli other" when the text does not run "cor-vex ".
std::string cli_label(std::string_view command_text);

// The label of a run with this argument list: "cli " and the leading
// arguments up to the first one that begins with "-", joined by spaces.
std::string cli_args_label(const std::vector<std::string>& args);

// ---------------------------------------------------------------------------
// Environment

// A variable for companion purposes: this process's value when it is set (and
// valid UTF-8), trimmed, else the login shell's value, trimmed; none when the
// value found is blank. A blank process value does not fall back to the login
// shell's.
std::optional<std::string> var(std::string_view name);

namespace testing {
// Replaces the clock of `now`; an empty function restores the steady clock.
void set_clock(std::function<Clock::time_point()> clock);
namespace detail {
// Forgets the executable and the call record (`testing::reset`'s part here).
void reset_runner();
}  // namespace detail
}  // namespace testing

}  // namespace corvex::instance
