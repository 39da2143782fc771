// Telling one process from another that later gets its pid: the facts of a
// running process (its start time in clock ticks after boot, field 22 of
// /proc/PID/stat, and its command line), a process held by a pidfd so that
// signals reach it or nobody, and the daemons that announced themselves in
// the companion's data folders ("daemon.pid"). Every failure gives none or
// false, never an error; the callers decide what follows.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/unique_fd.hpp"

namespace corvex::own_daemon {

namespace fs = std::filesystem;
using Pid = std::uint32_t;

inline constexpr std::size_t kPidFileLimit = 64;

// Decimal digits with an optional leading "+", at least 2, fitting a pid;
// none otherwise.
std::optional<Pid> parse_pid(std::string_view s);

// The pid in the folder's "daemon.pid": a regular file (not a link) of at
// most 64 bytes, UTF-8, holding a decimal number of at least 2 with optional
// white space around it and an optional "+".
std::optional<Pid> read_pid(const fs::path& folder);

// The bytes of `folder/name` when it is a regular file (links not followed)
// of at most `limit` bytes; none otherwise.
std::optional<std::string> read_owned(const fs::path& folder, std::string_view name, std::size_t limit);

// The facts that tell one process from another that later gets its pid.
struct Seen {
    std::string start;    // field 22 of /proc/PID/stat: clock ticks after boot, in decimal
    std::string command;  // /proc/PID/cmdline, arguments joined by single spaces
    bool operator==(const Seen&) const = default;
};

// Field 22 of the process's stat line; none when it is gone, a zombie, or the
// line cannot be read or gives 0. An exiting process keeps it until it is a
// zombie, that is until its files (a listening socket too) are closed, while
// its command line reads as empty earlier.
std::optional<std::string> started(Pid pid, const fs::path& proc_root = "/proc");

// The facts of the process with `pid` as /proc shows them now; none when it
// is gone, a zombie, or its facts cannot be read (or are empty).
std::optional<Seen> seen(Pid pid, const fs::path& proc_root = "/proc");

// A process held by a pidfd: signals sent through it reach that process or
// nobody, never a later owner of the pid. The descriptor is closed with the
// value.
class Process {
public:
    // Opens the process; none for pid 0 (without asking the system), ids
    // beyond the system's range, or a process that is gone.
    static std::optional<Process> open(Pid pid);
    Pid pid() const { return m_pid; }
    // The facts of the held process: read, then confirmed through the pidfd
    // that it had not ended meanwhile. None otherwise.
    std::optional<Seen> seen() const;
    // True when the held process still runs and its start time reads as
    // other than 0.
    bool created() const;
    // Sends `sig` through the pidfd; true when it was delivered.
    bool signal(int sig) const;
    // Ends the process at once (SIGKILL); true when the signal was delivered.
    bool terminate() const;

private:
    Process(Pid pid, UniqueFd fd) : m_pid(pid), m_fd(std::move(fd)) {}
    Pid m_pid;
    UniqueFd m_fd;
};

// One announced daemon: the folder whose "daemon.pid" named it and its facts.
struct Snap {
    fs::path folder;
    Pid pid = 0;
    Seen seen;
};

// The daemon announced in `folder`: its pid file read (`read_pid`), the
// process opened and its facts taken; none when any step fails.
std::optional<Snap> announced(const fs::path& folder);

// The announced daemons of `folders` (normally `instance::pid_dirs()`), in
// order, leaving out the folders without one.
std::vector<Snap> look(const std::vector<fs::path>& folders);

}  // namespace corvex::own_daemon
