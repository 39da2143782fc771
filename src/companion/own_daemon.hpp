// The companion daemon that this app started, and only that one.
//
// Right after the channel look-up starts the companion's service, a record
// file names exactly the process that was started (pid, its start time and
// command line, its socket and data folder). At exit, or from the
// "stop-own-daemon" sub-program, the recorded daemon is stopped only when
// every recorded fact still matches the running process: first by asking the
// service to shut down, then by signals sent through a pidfd opened before
// the process was verified, so a reused pid is never signalled. A daemon the
// person started, or a process that took over the pid, is left alone; the
// record is dropped in every case except when it cannot be read safely.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/unique_fd.hpp"
#include "companion/daemon_check.hpp"

namespace corvex::own_daemon {

inline constexpr std::string_view kRecordName = "corvex-own-daemon.json";
inline constexpr std::string_view kSchema = "corvex-code.own-daemon/1";
inline constexpr std::size_t kRecordLimit = 16'384;

// The record file's content.
struct Record {
    std::string schema = std::string(kSchema);
    Pid pid = 0;
    std::string socket;
    std::string data_dir;
    std::string start;
    std::string command;

    // {schema, pid, socket, data_dir, start, command}, in that order.
    Json to_json() const;
    // All six keys required (the schema's value is judged by `verdict`);
    // others ignored. None when a key is missing or mistyped.
    static std::optional<Record> from_json(const Json& doc);
    bool operator==(const Record&) const = default;
};

// What a stop did. Nobody reports it to the person.
enum class Stop { NothingRecorded, RecordUnreadable, LeftAlone, Stopped, StillRunning };

// Sets the record folder once; later calls change nothing.
void init(const fs::path& folder);
// The record folder, when set.
std::optional<fs::path> dir();

// The number in "daemon started (PID n)" (white space around n allowed, an
// optional "+"); none unless it parses and is at least 2.
std::optional<Pid> announced_pid(std::string_view text);

// True when the part after the last "/" or "\" is "cor-vex" (ASCII case
// ignored, an ".exe" dropped).
bool is_cor_vex(std::string_view path_text);

// True when the command line runs the companion with "serve" as its first
// word and "--_foreground-daemon" among the rest. A line starting with "/"
// whose first word is not the companion (an interpreter) takes the shortest
// prefix ending before a space that is the companion as its program.
bool is_daemon_command(std::string_view command);

// True when `socket` is the daemon socket of `folder` ("<folder>/daemon.sock").
bool socket_of(const fs::path& socket, const fs::path& folder);

// The folder, when it is a directory itself (not a link) and one of the
// pid folders.
std::optional<fs::path> bind_dir(const fs::path& folder, const std::vector<fs::path>& pid_folders);

// The record of a just-started daemon, when every rule holds: the start run
// succeeded, the pid is at least 2, its command is the daemon's, the process
// is new (no snapshot entry of the folder from before the start, or one with
// another pid or start), and the socket belongs to the bound folder.
std::optional<Record> record_for(bool serve_ok, const Snap& now, const std::optional<Snap>& before,
                                 const fs::path& socket, const std::optional<fs::path>& bound);

// Writes the record of the daemon just started, when it can be identified
// among the announced daemons of `pid_folders`; does nothing otherwise or
// when no record folder is set. Never fails.
void note_started(bool serve_ok, std::optional<Pid> announced, const std::vector<Snap>& before,
                  const fs::path& socket, const std::vector<fs::path>& pid_folders);

// True when the record still names the running daemon it was written for:
// its folder binds, the socket is that folder's, schema and pid are sound,
// the folder's pid file names the pid, and the facts match and are the
// daemon's.
bool verdict(const Record& record, const std::vector<fs::path>& pid_folders, std::optional<Pid> pid_file,
             const std::optional<Seen>& facts);

// Waits until the process with `pid` and start `start` is gone (another
// start, a zombie, an unreadable start or no process) or `deadline` passes;
// true when gone.
bool wait_gone(Pid pid, std::string_view start, std::chrono::steady_clock::time_point deadline,
               const fs::path& proc_root = "/proc");

// Removes the record file; errors are ignored.
void remove_record(const fs::path& path);

// Stops the daemon recorded at `record_path` if the record is verified. Takes
// at most about 3 s after the record is read.
Stop stop_recorded_at(const fs::path& record_path);

// `stop_recorded_at` of the record in the record folder; none when the folder
// was never set. The app's exit runs exactly this.
std::optional<Stop> stop_on_exit();

// The "stop-own-daemon" sub-program: the folder is the first argument when
// given, else the app's data folder. Always 0.
int main(const std::vector<std::string>& args);

}  // namespace corvex::own_daemon
