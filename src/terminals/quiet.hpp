// Which agent sessions in terminals are quiet: nothing below the session's
// program started more than 90 seconds after the program itself, and its
// companion terminal (if any) runs nothing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "platform/procs.hpp"

namespace corvex::quiet {

// A session offered to the check, from the front end: {"id", "companion"} or
// the two-element array [id, companion]; companion may be null or absent.
struct Candidate {
    std::string id;
    std::optional<std::string> companion;

    static std::expected<Candidate, std::string> from_json(const Json& v);
};

// A running terminal session: its workspace id and the pid of the program
// its terminal started.
struct Running {
    std::string id;
    procs::Pid pid = 0;
};

// A process whose age is known.
struct TimedRow {
    procs::Pid pid = 0;
    procs::Pid ppid = 0;
    std::uint64_t age = 0;
};

struct Descendant {
    procs::Pid pid = 0;
    std::uint64_t age = 0;
    bool operator==(const Descendant&) const = default;
};

// Started more than this after the session's program counts as late work.
inline constexpr std::uint64_t kGraceSeconds = 90;

// Every process below `root`, each once (loops of reused ids end), never the
// root itself. A process without a known age hides itself and its subtree.
std::vector<Descendant> descendants(const std::vector<TimedRow>& rows, procs::Pid root);

// The ids of the quiet candidates, in the candidates' order, judged against
// `rows`. Cannot fail: anything missing makes that candidate not quiet (or,
// for a companion that is not running, drops the companion condition).
std::vector<std::string> quiet_among(const std::vector<TimedRow>& rows, const std::vector<Running>& running,
                                     const std::vector<Candidate>& candidates);

// `quiet_among` with a fresh process table and one clock reading.
std::vector<std::string> quiet_sessions(const std::vector<Running>& running,
                                        const std::vector<Candidate>& candidates);

// The live table as timed rows (processes whose start cannot be read left out).
std::vector<TimedRow> timed_rows();

}  // namespace corvex::quiet
