// Whether the companion `cor-vex` is installed on this computer and new
// enough: found as the companion client finds it, run with "--version"
// (20 s, the whole group ended at the limit) and classified against the two
// versions fixed in the app. The one-click install is refused: this build
// downloads and runs nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::local_setup {

namespace fs = std::filesystem;

// The lowest companion version the app works with, and the one it pins (the
// version of its embedded hook set; only shown).
inline constexpr std::string_view kNeed = "3.12.15";
inline constexpr std::string_view kPin = "3.12.17";

// The companion's site, named where the app sends the person to install it.
inline constexpr std::string_view kCompanionSite = "https://corvex.dev";

// What running "cor-vex --version" gave.
struct Missing {
    std::string text;
};
struct Failed {
    std::string text;
};
struct Found {
    std::string line;
};
using VersionOutcome = std::variant<Missing, Failed, Found>;

struct LocalStatus {
    std::string state;  // "missing", "old", "ok" or "unknown"
    std::optional<std::string> version;
    std::optional<std::string> reason;
    std::optional<std::string> path;
};

// {"state", "version", "need", "pin", "reason", "path"}.
Json to_json(const LocalStatus& status);

// Runs a prepared command (20 s) and reads its version line: the last line
// of standard output naming "cor-vex" (ASCII case ignored), trimmed. A
// non-zero exit looks for the file on disk to tell "not on the login PATH"
// from missing.
VersionOutcome version_line(process::Command command);

// The version line of one executable run with `env` set over the process
// environment; none for every other outcome.
std::optional<std::string> version_line_of(const fs::path& executable,
                                           const std::optional<std::map<std::string, std::string>>& env);

// The first word (split at Unicode white space, "(" and ")") that reads as
// major.minor.patch after leading "v"s and before a "-" or "+" tag.
std::optional<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> parse_version(std::string_view text);

// The state of an outcome, "path" null.
LocalStatus status_of(const VersionOutcome& outcome);

// "cor-vex" as an executable regular file in ~/.local/bin, ~/.cargo/bin,
// /opt/homebrew/bin, /usr/local/bin, then the absolute entries of this
// process's PATH.
std::optional<fs::path> binary_on_disk();

// The path as shown to the person: "~/" and the rest inside the home folder.
std::string shown_path(const fs::path& path, const std::optional<std::string>& home);

// Finds the companion, runs it and classifies the answer. Blocks up to 20 s.
LocalStatus local_status();

// The refusal of the one-click install (nothing is downloaded or run).
std::string install_refusal();
Error install();

// `corvex_local_status`, `corvex_local_install`.
void register_commands(command::Registry& registry);

namespace testing {
// Replaces the 20 s limit of the version run; zero restores it.
void set_limit(std::chrono::nanoseconds limit);
}  // namespace testing

}  // namespace corvex::local_setup
