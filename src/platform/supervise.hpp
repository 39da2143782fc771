// The supervisor between the app and one driven agent run (headless Claude
// Code, a protocol agent): the executable run with the word "supervise".
//
// It makes itself the run's child subreaper, so every process the agent
// starts comes back to it when its parent goes, whatever it did to its
// environment (`env -i`, a blanked block), its group or its session (`setsid`,
// a double fork, `nohup`). It leads its own process group and starts the
// agent in another, so that the end of the agent's group never ends the
// supervisor before its family. It hands the agent its stdin, stdout and
// stderr and keeps no copy, so the app's readers see the end of the output
// when the agent and its jobs are done with it.
//
// It ends its whole family (the agent's group at once, every other process
// with SIGTERM and a short grace, then SIGKILL, reaping until it has no child
// left) and exits when it is told to end (SIGTERM, SIGINT, SIGHUP), when the
// app it watches goes (a pidfd of the app, so a crash or a kill counts too),
// or when the agent has ended by itself. Its exit relays the agent's: the same
// code, or the same signal.
//
// Out of its reach: a job handed to a server that ran before the agent (a
// tmux server, a user service manager) is that server's child, not the run's.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace corvex::supervise {

inline constexpr std::string_view kWord = "supervise";

// The detached jobs' time between SIGTERM and SIGKILL: room for a server to
// shut down, well inside the 3 s a Stop or the quit allows.
inline constexpr std::chrono::milliseconds kGrace{800};

// The sub-program: `args` are those after the word, the app's process id
// first, then the agent's program (a path) and its arguments. Returns the
// exit code; a signal the agent ended by is raised again instead, so the
// supervisor ends as the agent did. 2 for arguments that are not so, 127 when
// the agent could not be started (the reason goes to stderr, which the app
// reads as the agent's), 1 when the app has already gone.
int main(const std::vector<std::string>& args);

// The program the app starts as the supervisor (the running executable); none
// until set, and then agents start without one. Tests set the built program.
void use_program(std::optional<std::filesystem::path> program);
std::optional<std::filesystem::path> program();

// A start under the supervisor, or the agent's command as given when there is
// no supervisor program.
struct Wrapped {
    process::Command command;
    bool supervised = false;
};

// Wraps `agent`: the same folder, environment and stdio, the program resolved
// as the start would resolve it (a program not found fails here, with the
// start's own error, rather than inside the supervisor).
[[nodiscard]] Result<Wrapped> wrap(process::Command agent);

// Ends a run: a supervised one by SIGTERM to the supervisor, which ends its
// family, given until `deadline`; what is still running then (or an
// unsupervised run) has its group ended by force. Always reaps.
process::ExitStatus end(process::Child& child, bool supervised, std::chrono::steady_clock::time_point deadline);

}  // namespace corvex::supervise
