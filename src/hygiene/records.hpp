// The janitor's records: the queue of pending host ends (the tmux sessions
// that closed sessions left on SSH hosts and that could not be ended at once),
// kept in "hygiene-host-ends.json", and this run's terminal processes, kept
// in "hygiene-pids.json" so that the next run can hang up what this one left.
//
// Lock order: the queue lock (`lock_ends`) may take the saved-runs lock
// inside it, never the reverse. Every change of the queue is saved while the
// queue lock is held, so the file follows the queue and an empty queue has no
// file. Failures are not reported to callers; a failed save prints one line.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/poison_lock.hpp"
#include "remote/remote.hpp"

namespace corvex::hygiene {

namespace fs = std::filesystem;

inline constexpr std::size_t kMaxEnds = 64;
inline constexpr std::uint8_t kMaxTries = 10;
inline constexpr std::string_view kEndsFile = "hygiene-host-ends.json";
inline constexpr std::string_view kPidsFile = "hygiene-pids.json";

// One pending host end.
struct End {
    std::string host;
    std::string id;
    std::uint8_t tries = 0;
    bool operator==(const End&) const = default;
};

// One record of the queue file.
struct SavedEnd {
    std::string host;
    std::string id;
    std::uint8_t tries = 0;
    std::optional<remote::HostRun> run;
};

using Ends = std::vector<End>;

// The pending ends, oldest first.
struct Queue {
    Ends items;
    bool loaded = false;  // read from the queue file (on first use)
};

// The queue, loaded from the queue file on first use (empty when no data
// folder is known yet); none when an earlier holder failed inside.
std::optional<Poisonable<Queue>::Lock> lock_ends();

// Writes the queue file from `entries` (the queue's, under its lock) and the
// saved runs; deletes it when there are none. Nothing without a data folder.
void save_queue(const Ends& entries);

// Removes the saved run of the pair; nothing when there is none.
void forget_end_run(const std::string& host, const std::string& id);
// A copy of the saved run of the pair.
std::optional<remote::HostRun> saved_run(const std::string& host, const std::string& id);

// The valid records of a queue file, at most 64: a valid host alias, an id
// that passes `end_id_ok`, at most 9 tries, and no run or a valid run of the
// same host. A file that is missing, unreadable or not an array of records
// gives none.
std::vector<SavedEnd> load_ends(const fs::path& path);

// Ends the session's tmux session on the host now (15 s), or queues the end
// when that does not succeed. Invalid aliases and ids are dropped silently;
// an end already queued is not queued twice; the 65th pushes out the oldest.
// Blocks: call it off the main thread.
void end_session(const std::string& host, const std::string& id, const std::optional<remote::HostRun>& run);

// Queues the end without trying it now (the janitor tries it), with the same
// rules as `end_session`.
void queue_end(const std::string& host, const std::string& id, const std::optional<remote::HostRun>& run);

// What the host runner's session start does when a session starts again on a
// host: its pending ends there are dropped (and the file saved when that
// changed the queue).
void cancel_end(const std::string& host, const std::string& id);

// 1 to 128 ASCII letters, digits, "-" and "_".
bool end_id_ok(std::string_view id);

// Milliseconds since 1970-01-01 UTC; 0 when the clock is before it.
std::uint64_t now_ms();

// This run of the app: "<pid>-<ms since 1970>", made once.
const std::string& run_id();

// One terminal process as the process file records it.
struct PidRec {
    std::uint32_t pid = 0;
    std::string start;    // creation time, decimal seconds since 1970
    std::string session;  // the workspace session of its terminal
    bool operator==(const PidRec&) const = default;
};

struct PidFile {
    std::string run;
    std::vector<PidRec> pids;
};

// The process file; a missing, unreadable or malformed one reads as an empty
// run with no processes.
PidFile read_pid_file(const fs::path& path);
// Writes it as compact JSON by a rename; failures are ignored.
void write_pid_file(const fs::path& path, const PidFile& file);

namespace testing {
// Forgets the queue and the saved runs, so the next use loads the file again.
void reset_records();
}  // namespace testing

}  // namespace corvex::hygiene
