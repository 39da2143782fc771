// Where the companion keeps its data and where its service listens.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace corvex::instance {

namespace fs = std::filesystem;

// The companion's data folders, in the order the companion uses them:
// `$COR_VEX_DATA_DIR` alone when it is absolute; else ~/.cor-vex,
// `$XDG_CONFIG_HOME/cor-vex` (else ~/.config/cor-vex) and
// `$XDG_DATA_HOME/cor-vex` (else ~/.local/share/cor-vex), the home folder
// from `platform::home`. Relative or blank values count as unset. Values are
// read through `var`. Nothing is checked on disk.
std::vector<fs::path> data_dirs();

// The folders in which a daemon announces itself ("daemon.pid"): the data
// folders.
std::vector<fs::path> pid_dirs();

// What the companion's print-socket answer named.
struct Printed {
    fs::path socket;
    bool listening = false;
    bool operator==(const Printed&) const = default;
};

struct Found {
    std::optional<fs::path> path;      // a socket that accepted a connection just now
    std::optional<Printed> printed;    // the companion's own answer, when it was asked
};

// Finds where the service listens: "daemon.sock" in each data folder in
// order, then, when the companion knows the option, its answer to
// "serve --print-socket --json" (4 s). Keeps no state; blocks up to 2 s per
// candidate plus the companion run.
Found listening_socket();

// True when the help text names "--print-socket".
bool lists_print_socket(std::string_view out, std::string_view err);

// Whether the companion knows "--print-socket": asked once per process with
// "serve --help" (5 s; no answer counts as no); concurrent first callers wait
// for the one run.
bool knows_print_socket();

// The print-socket answer of a run's standard output: the last line that
// parses as JSON decides; a line of another kind, or without a string
// `socket`, gives none.
std::optional<Printed> parse_print_socket(std::string_view out);

namespace testing::detail {
// Forgets the print-socket knowledge (`testing::reset`'s part here).
void reset_find();
}  // namespace testing::detail

}  // namespace corvex::instance
