// A parent map of the process table and the hard stop of one process.
#pragma once

#include <filesystem>
#include <unordered_map>

#include "platform/procs.hpp"

namespace corvex::proc_ctl {

// Process id to parent id from a fresh table; a repeated id keeps its later parent.
std::unordered_map<procs::Pid, procs::Pid> parent_map(const std::filesystem::path& proc_root = procs::kProcRoot);

// Ends the process at once (SIGKILL); true when the system accepted the signal.
// Id 0 and ids outside the system's range answer false and signal nothing.
bool stop(procs::Pid pid);

}  // namespace corvex::proc_ctl
