/*
 * Picks a sub-program by comparing the first argument with fixed words and returns its exit code;
 * without a match it prints a notice and returns 1.
 */
#include "lib/entry.hpp"

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "agent.hpp"
#include "agent_cli.hpp"
#include "agent_help.hpp"

namespace corvex::lib {

int main_entry(int argc, char** argv) {
    const std::string_view first = argc > 1 ? argv[1] : "";
    if (first == "mcp") return agent::stdio_bridge();
    if (first == "agent-help") return agent_help::main();
    if (first == "call" || first == "tools") {
        // Starts at argv[1], so the client still sees which word was used.
        return agent_cli::main(std::vector<std::string>(argv + 1, argv + argc));
    }
    std::fputs("Corvex Code: the desktop application is not part of this build yet.\n", stderr);
    return 1;
}

}  // namespace corvex::lib
