// The process table of this computer, read afresh from /proc on every call.
//
// Nothing here fails: a table that cannot be read is empty, a fact that cannot
// be read is none, and only the alive test answers "alive" when it cannot
// decide. The functions block briefly on /proc reads; call them from workers.
// A process id may be reused between two calls: answers can be stale.
//
// Each function that reads the table has an overload taking the root of the
// proc file system, so that tests can hand it a prepared folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvex::procs {

using Pid = std::uint32_t;

// One row of the table. `exe` is the executable's file name as the kernel
// reports it (the full name where the short kernel name was cut off).
struct Entry {
    std::string exe;
    Pid pid = 0;
    Pid ppid = 0;
};

struct Pair {
    Pid pid = 0;
    Pid ppid = 0;
    bool operator==(const Pair&) const = default;
};

struct Row {
    Pid pid = 0;
    Pid ppid = 0;
    // Whole seconds since the process started; none when its start is unknown.
    std::optional<std::uint64_t> age;
};

inline const std::filesystem::path kProcRoot = "/proc";

// All processes, in /proc's order; empty when /proc cannot be listed.
std::vector<Entry> snapshot(const std::filesystem::path& proc_root = kProcRoot);
std::vector<Pair> pairs(const std::filesystem::path& proc_root = kProcRoot);
// Ages are measured against one clock reading taken before the snapshot; a
// start after that reading gives age 0.
std::vector<Row> rows(const std::filesystem::path& proc_root = kProcRoot);
// `rows` with a given clock reading (whole seconds since 1970).
std::vector<Row> rows_at(const std::filesystem::path& proc_root, std::uint64_t now);

// The parent of the first pair of `pid`, or none.
std::optional<Pid> parent_of(const std::vector<Pair>& pairs, Pid pid);

// The parent of one process, read from its own entry; none when it has ended
// or cannot be read.
std::optional<Pid> parent(Pid pid, const std::filesystem::path& proc_root = kProcRoot);

// Start time in whole seconds since 1970 (UTC), or none.
std::optional<std::uint64_t> started(Pid pid, const std::filesystem::path& proc_root = kProcRoot);

// True while the process exists (a process of another user included). False
// for a process that has ended but is not yet reaped, for id 0 and for ids
// outside the system's range (which kill(2) would take as process groups).
bool alive(Pid pid);

// The command line, its arguments joined by single spaces (ill-formed UTF-8
// replaced); none when it cannot be read, is empty (kernel threads, ended
// processes) or exceeds 1 MiB.
std::optional<std::string> command_line(Pid pid, const std::filesystem::path& proc_root = kProcRoot);

// The arguments the process was started with, its program first, each with
// ill-formed UTF-8 replaced; none when they cannot be read, are empty or
// exceed 1 MiB. Unlike `command_line`, an argument holding spaces stays one.
std::optional<std::vector<std::string>> arguments(Pid pid, const std::filesystem::path& proc_root = kProcRoot);

// The deepest chain of processes below `shell`: the shell's child first, the
// deepest descendant last; of equally deep chains the one reached last in
// table order. Never longer than 64; ends on loops of reused ids; empty when
// the shell has no children in `pairs`.
std::vector<Pid> foreground_chain(const std::vector<Pair>& pairs, Pid shell);

}  // namespace corvex::procs
