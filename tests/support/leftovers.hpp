// Processes a test left running. Every process a test starts inherits the
// test's private tree in its environment (HOME, PATH, the XDG folders), even
// one that left the test's process group or session, so the tree's path
// finds them; nothing else on the machine carries it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace corvex::test {

struct LeftProcess {
    pid_t pid = 0;
    std::string command;  // its command line, arguments joined by spaces
};

// Processes other than this one whose environment mentions `tree`.
std::vector<LeftProcess> processes_of(const std::string& tree);

// Ends (TERM, then KILL) the processes of `tree` whose command line holds
// `needle`, with every process of the tree below them, and waits until they
// are gone; gives how many there were. For fixtures whose code leaves
// processes running on purpose until a deadline the test does not wait for.
std::size_t end_matching(const std::string& tree, const std::string& needle);

// Ends every process of `tree`, again until none has appeared for a moment
// (processes still being started by ones just ended); gives how many it ended.
std::size_t end_all_of(const std::string& tree);

// Waits up to `grace` for the processes of `tree` to end by themselves; ends
// those still running (TERM, then KILL) and gives them.
std::vector<LeftProcess> end_left_behind(const std::string& tree, std::chrono::milliseconds grace);

// Whether `pid` ends (a zombie has ended) within `limit`, on the kernel's
// word rather than by looking again and again; true for a pid already gone.
bool ends_within(pid_t pid, std::chrono::milliseconds limit);

}  // namespace corvex::test
