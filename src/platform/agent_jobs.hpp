// The processes one run of a driven agent (headless Claude Code, a protocol
// agent) started, however they left its tree, and their end.
//
// Each driven start hands its agent the variable `kVariable` with a value of
// its own (`new_mark`). Every process the agent starts inherits it, whatever
// it does to leave the agent's group, session or parentage: a new session
// (Claude Code runs every Bash command in one), `setsid`, a double fork,
// `nohup`. So the run's processes are found in /proc by it, and only them: a
// terminal's processes never carry a mark, so a job detached in a terminal
// lives on as it does in any terminal, and a later run under the same
// session id has a mark of its own.
//
// The mark is the second net: each driven run has a supervisor (`supervise`),
// a child subreaper that every orphan of the run comes back to whatever its
// environment, and that ends them all. The mark ends what a run left when it
// had no supervisor (none set, as in tests) or when the supervisor could not
// end in time. A subreaper on the app itself would make every orphan of
// every terminal the app's child, to be told apart and reaped by a program
// whose GLib and WebKit children are waited for elsewhere; a cgroup per
// session needs cgroup v2 delegation, which a desktop user often lacks.
//
// Limits of the mark alone: a process that starts with an emptied
// environment (`env -i`), one that blanks its own, or one this user may not
// read (a set-id program), is not found.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "platform/procs.hpp"

namespace corvex::agent_jobs {

inline constexpr std::string_view kVariable = "CORVEX_AGENT_RUN";

// A new mark for one start: random, so that no other run, of this app or of
// another copy, carries it.
std::string new_mark();

// Whether the text of a /proc/<pid>/environ (entries ended by NUL) holds
// `kVariable` set to exactly `mark`.
bool environ_carries(std::string_view environ, std::string_view mark);

// The processes, this one and ended ones (zombies) left out, that carry one
// of `marks`.
std::vector<procs::Pid> carrying(const std::vector<std::string>& marks,
                                 const std::filesystem::path& proc_root = procs::kProcRoot);

// Ends (SIGKILL) every process that carries one of `marks`, and looks again
// until a look finds none: a process started meanwhile by one being ended
// carries the mark too. Answers how many were still there when `deadline`
// passed (0 once none is left). An empty list ends nothing.
std::size_t end(const std::vector<std::string>& marks, std::chrono::steady_clock::time_point deadline);

// The marks handed out by this process whose processes have not been seen
// ended yet: the quit ends them all, a session whose agent ended by itself
// included. `remember` at a start, `forget` once `end` answered 0.
void remember(const std::string& mark);
void forget(const std::string& mark);
std::vector<std::string> remembered();

}  // namespace corvex::agent_jobs
