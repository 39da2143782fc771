// The update guard: a record in the data folder's "update" folder that follows
// an update through the restart, the first start of the new version, its
// orderly exit, a roll-back to a kept copy of the old version, and the one
// report to the front end.
//
// This build has no application location to keep (it is not replaced in
// place), so `update_keep` arms nothing and the start, exit and restart act
// only on a record that is already there. The record logic is whole: reading
// and writing it, the phases, the locks, the restore check and the watcher's
// command line.
//
// Every operation takes the data folder and keeps no state in memory. The
// read-modify-write steps of the start, the exit and `update_confirm` hold an
// exclusive lock on "guard.lock", which also orders them against another
// process of the app.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/unique_fd.hpp"

namespace corvex::command {
class Host;
class Registry;
}  // namespace corvex::command

namespace corvex::update_guard {

enum class Phase { Armed, Started, Quit, RollingBack, RolledBack, Reported };

// "armed", "started", "quit", "rolling_back", "rolled_back", "reported".
std::string_view phase_name(Phase phase);
std::optional<Phase> phase_from(std::string_view name);

struct Guard {
    std::string from;            // the version running when the guard was armed
    std::string to;              // the version being installed
    std::filesystem::path target;  // where the app lives and is replaced
    std::filesystem::path kept;    // the kept copy, beneath the guard folder's "kept"
    Phase phase = Phase::Armed;
    std::optional<std::uint32_t> pid;  // the last started instance of `to`
    std::optional<std::string> why;    // why the new version was taken back
    std::optional<std::string> skip;   // a version that was rolled back
    bool attach = false;

    // All nine keys in field order, null for absent values. Fails with "path
    // contains invalid UTF-8 characters" for a path that is not text.
    [[nodiscard]] Result<Json> to_json() const;
    // The reading rules: required "from", "to", "target", "kept", "phase";
    // optional "pid", "why", "skip"; "attach" false when missing; other keys
    // ignored. A repeated key or a wrong type gives none.
    static std::optional<Guard> parse(std::string_view text);
    bool operator==(const Guard&) const = default;
};

// The answer of `update_confirm`.
struct Outcome {
    enum class Kind { Updated, RolledBack };
    Kind kind = Kind::Updated;
    std::string from;
    std::string to;
    std::string why;  // RolledBack only

    // {"kind": "updated", "from", "to"} or {"kind": "rolled_back", "from", "to", "why"}.
    Json to_json() const;
    bool operator==(const Outcome&) const = default;
};

// The app's data folder as the shell resolves it; "The app's data folder is
// not ready yet." without a host or before the shell knows it.
[[nodiscard]] Result<std::filesystem::path> data_dir(const command::Host* host);
// The running app's version.
std::string version();

std::filesystem::path guard_dir(const std::filesystem::path& data);
std::filesystem::path kept_dir(const std::filesystem::path& data);
// The guard folder, created with missing parents.
[[nodiscard]] Result<std::filesystem::path> ensure_dir(const std::filesystem::path& data);

// The record, or none when it is missing, unreadable, damaged or fails the
// checks (kept copy beneath the kept folder, absolute paths without "..", a
// target that is a file or an ".app" folder). A damaged file is left as it is
// until the next save replaces it: two processes read it without a lock, and
// moving it aside could race a writer.
std::optional<Guard> load(const std::filesystem::path& data);
// Writes the record atomically (temporary sibling, flush, rename).
[[nodiscard]] Status save(const std::filesystem::path& data, const Guard& guard);

// True when anything has the path, a dangling link included.
bool exists(const std::filesystem::path& path);
// Opens (creating, never truncating) a lock file of the guard folder; none on
// any failure, and the caller goes on without the lock.
std::optional<UniqueFd> lock_file(const std::filesystem::path& data, std::string_view name);
// Removes a file, a link (never followed) or a real folder with its contents.
// Never fails.
void remove_any(const std::filesystem::path& path);
// Copies a file (a link as the content it points to) or a folder tree, with
// permissions. The first failure stops the copy; what was copied stays.
[[nodiscard]] Status copy_rec(const std::filesystem::path& from, const std::filesystem::path& to);

// Keeps a copy of the app at `location` and arms the record. False without a
// location (nothing read or written); errors: "The app's location has no
// name.", the file system's text, "No copy of Corvex <from> could be kept:
// <text>" (the partial copy removed), or the record's write error.
[[nodiscard]] Result<bool> keep(const std::filesystem::path& data, const std::string& from, const std::string& to,
                                const std::optional<std::filesystem::path>& location);

// Applies the record at the start of `running` (process `pid`). True when the
// watcher is to be started again (`spawn_rewatch`). Without a record: false,
// no lock taken and no file made.
bool at_start(const std::filesystem::path& data, const std::string& running, std::uint32_t pid);
// Starts the watcher again with "attach" when the record is "started", asks
// for it and the kept copy is there.
bool spawn_rewatch(const std::filesystem::path& data);
// Records the orderly exit of `running`.
void quitting(const std::filesystem::path& data, const std::string& running);
// At a restart of an armed guard whose kept copy exists: starts the watcher
// (after recording `location` as the target when it differs). True when the
// watcher started; the caller then exits instead of restarting.
bool spawn_watch(const std::filesystem::path& data, const std::optional<std::filesystem::path>& location);
// Starts the watcher from the kept copy, detached, all standard streams on
// /dev/null: "update-watch", data folder, target, this process's id, and
// `extra` when given.
bool run_watcher(const std::filesystem::path& data, const Guard& guard, const std::optional<std::string>& extra);

// The outcome to tell the front end once, for `running`; none when there is
// nothing to tell or the record could not be saved.
std::optional<Outcome> confirm(const std::filesystem::path& data, const std::string& running);
// The record's `skip`.
std::optional<std::string> skipped(const std::filesystem::path& data);

// `update_keep`, `update_confirm`, `update_skipped`.
void register_commands(command::Registry& registry);

}  // namespace corvex::update_guard
