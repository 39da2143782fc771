#include "platform/proc_ctl.hpp"

#include <signal.h>

#include <climits>

namespace corvex::proc_ctl {

std::unordered_map<procs::Pid, procs::Pid> parent_map(const std::filesystem::path& proc_root) {
    std::unordered_map<procs::Pid, procs::Pid> map;
    for (const auto& p : procs::pairs(proc_root)) map[p.pid] = p.ppid;
    return map;
}

bool stop(procs::Pid pid) {
    if (pid == 0 || pid > static_cast<procs::Pid>(INT_MAX)) return false;
    return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
}

}  // namespace corvex::proc_ctl
