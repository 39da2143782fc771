// How one Claude Code session used the context gateway: the tool calls of
// its transcript by family, results whose output the gateway kept out, files
// read whole again and again and commands failing again and again; completed
// by the gateway's own session statistics. And what the gateway saved on one
// day.
//
// Transcripts are scanned incrementally: a process-wide cache keeps, per
// path, the bytes consumed and the state derived so far, and a scan reads
// only complete lines added since, in bounded windows (a line longer than the
// parse limit is passed over without being held). Scans of one path wait
// for each other; scans of different paths run side by side.
//
// Everything here blocks: call it from the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::gateway_usage {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------
// Transcript scan

// Lines longer than this are never parsed.
inline constexpr std::size_t kMaxLine = 524'288;
// The pending calls are forgotten when more than this many wait.
inline constexpr std::size_t kMaxPending = 400;

struct Pending {
    std::optional<std::string> command;
    bool gateway = false;
    bool operator==(const Pending&) const = default;
};

struct Tally {
    std::uint32_t count = 1;
    std::string last;
    bool operator==(const Tally&) const = default;
};

struct Counters {
    std::uint32_t reads = 0, searches = 0, shell = 0, recalls = 0, edits = 0, other = 0, kept_out = 0,
                  all_calls = 0;
    bool operator==(const Counters&) const = default;
};

struct Scan {
    std::map<std::string, Pending> pending;
    std::map<std::string, Tally> reads;    // whole-file reads since the file's last edit
    std::map<std::string, Tally> failing;  // failures since the command's last success
    std::uint64_t offset = 0;              // bytes consumed, always after a line feed
    Counters counters;
    bool operator==(const Scan&) const = default;
};

struct Waste {
    std::string kind;  // "reread" or "failing"
    std::string target;
    std::uint32_t count = 0;
    std::string ts;
    bool operator==(const Waste&) const = default;
};

struct Usage {
    bool found = false;
    Counters counters;
    std::optional<std::uint64_t> saved;
    std::optional<std::uint64_t> original;
    std::vector<std::string> cv_ids;
    std::vector<Waste> waste;
    std::string stats;  // "", "ok", "unsupported" or "none"
    std::optional<std::string> stats_why;
};

Json to_json(const Waste& waste);
Json to_json(const Usage& usage);

// The state after every complete line of the transcript at `path`; relative
// file paths are made absolute with `folder`. None when the file cannot be
// opened (links and non-regular files are refused), sized or read.
std::optional<Scan> scan(const fs::path& path, std::string_view folder);

// Runs the scan; on a state sets "found", the counters, and appends and
// orders the waste (latest first).
void fill_from_transcript(Usage& usage, const fs::path& path, std::string_view folder);

// The empty record filled from the transcript alone (a host's mirror).
Usage usage_mirror(const fs::path& path, std::string_view folder);

// ---------------------------------------------------------------------------
// Session usage

// 1 to 64 of "-" and hexadecimal digits.
bool session_id_ok(std::string_view id);

// The valid ids (1 to 128 of letters, digits, "-", ".", ":", "_"), the last 8.
std::vector<std::string> known_ids(const std::vector<std::string>& known);

// The gateway's "session.stats" answer for one gateway session id, reused
// for 15 s; the cache is emptied when it holds more than 256 ids.
Json stats_answer(const std::string& id);

// The record of a session on this computer.
Usage usage(const std::string& folder, const std::string& session_id, const std::string& key,
            const std::vector<std::string>& known);

// ---------------------------------------------------------------------------
// Daily savings

struct Today {
    bool ok = false;
    std::optional<std::string> error;
    std::string date;
    std::optional<std::uint64_t> input;
    std::optional<std::uint64_t> saved;
    std::optional<std::uint64_t> commands;
    std::optional<std::string> usd;
    std::optional<std::string> source;
};

Json to_json(const Today& today);

// What the gateway saved on `date` ("YYYY-MM-DD"), reused for 60 s.
Today today(const std::string& date);

// `corvex_usage`, `corvex_today`.
void register_commands(command::Registry& registry);

namespace testing {
using Clock = std::chrono::steady_clock;
// Replaces the clock of the statistics and savings caches; empty restores it.
void set_clock(std::function<Clock::time_point()> clock);
// Empties the scan, statistics and savings caches.
void reset();
// Empties the scan cache alone.
void reset_scans();
// The cached state of a path, none when no entry was stored.
std::optional<Scan> cached(const fs::path& path);
// The size of the read window (tests of lines across windows); 0 restores 1 MiB.
void set_window(std::size_t bytes);
}  // namespace testing

}  // namespace corvex::gateway_usage
