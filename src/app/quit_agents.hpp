// The agents this app started here, stopped when the app quits.
//
// A headless Claude Code session or a protocol agent does not end when its
// input closes: it finishes the running turn first, tools included, and in
// "Auto" it goes on acting with nobody watching. So the quit stops each one
// through its own driver, whose run's supervisor (`supervise`) ends every
// job of the run however it left the tree, and then ends every process of
// its tree (its group, its session and its descendants) and every process
// that carries the mark of one of this process's driven runs (`agent_jobs`),
// the net for a run without a supervisor. Terminal sessions and sessions on
// hosts are not touched here.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace corvex::app {

// One process as the system lists it, with its start time so that an id
// the system gave to another process since is never taken for it.
struct ProcessEntry {
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::int32_t pgrp = 0;
    std::int32_t sid = 0;
    char state = 0;
    std::uint64_t started = 0;  // clock ticks after boot
};

// Parses the text of one /proc/<pid>/stat; none for text that is not one.
bool parse_stat(std::string_view text, ProcessEntry& out);

// The processes of `roots` in `table`: each root, the members of the groups
// and sessions the roots lead, and all their descendants, each once. This
// process and init are never among them.
std::vector<ProcessEntry> trees_of(const std::vector<std::int32_t>& roots, const std::vector<ProcessEntry>& table,
                                   std::int32_t self);

struct AgentsStopped {
    std::size_t agents = 0;  // sessions stopped
    std::size_t left = 0;    // their processes still there at the limit
};

// Stops every headless Claude Code and protocol agent session of this
// process (`claude_stream::stop`, `acp::stop`, all at once, not one after
// another), then ends what is left of their process trees and every process
// carrying a driven run's mark by force; waits at most `limit` in all for
// the processes to be gone.
AgentsStopped stop_agents(std::chrono::milliseconds limit = std::chrono::seconds(3));

}  // namespace corvex::app
