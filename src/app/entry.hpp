// The executable's start: picks a sub-program from the first argument, or the
// desktop application.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace corvex::app {

// The programs the first argument chooses between; tests put fakes in.
struct EntryPoints {
    std::function<int()> mcp;
    std::function<int()> agent_help;
    std::function<int(std::vector<std::string>)> agent_cli;
    std::function<int(std::vector<std::string>)> gateway_key;
    std::function<int(std::vector<std::string>)> own_daemon;
    // The supervisor of one driven agent run, handed the arguments after its word.
    std::function<int(std::vector<std::string>)> supervise;
    // The desktop application, handed the whole list (its switches).
    std::function<int(std::vector<std::string>)> app;
};

// The built sub-programs and the desktop application `desktop`, which the
// executable hands in: the window (shell/) is wired above this root.
EntryPoints default_entry_points(std::function<int(std::vector<std::string>)> desktop);

// Only `args[0]` decides (the program name is not in `args`), compared byte
// for byte: "mcp", "agent-help", "call"/"tools" (handed the whole list),
// "gateway-key", "stop-own-daemon" and "supervise" (handed the rest), "keeper" and
// "update-watch" (exit code 2, nothing runs); anything else, or nothing, runs
// the desktop application with the whole list.
int choose_and_run(const std::vector<std::string>& args, const EntryPoints& entries);

// Chooses the sub-program from argv[1], `desktop` for the desktop
// application; returns the process exit code.
int main_entry(int argc, char** argv, std::function<int(std::vector<std::string>)> desktop);

}  // namespace corvex::app
