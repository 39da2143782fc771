// Sub-programs whose subsystems are not built yet say so in one line and fail,
// so that no caller mistakes them for success. Each body is replaced when its
// subsystem lands.
#include "lib/subprograms.hpp"

#include <cstdio>

namespace corvex::lib {
namespace {

int not_built(const char* word, const char* what) {
    std::fprintf(stderr, "corvex_workspace %s: %s is not part of this build yet.\n", word, what);
    return 1;
}

}  // namespace

int mcp_stdio() { return not_built("mcp", "the MCP bridge to the running app"); }

int agent_help_main() { return not_built("agent-help", "the guide for agents"); }

int agent_cli_main(std::vector<std::string> args) {
    return not_built(args.empty() ? "call" : args.front().c_str(), "the agent command-line client");
}

int gateway_key_main() { return not_built("gateway-key", "the model gateway's key helper"); }

int own_daemon_main(std::vector<std::string> args) {
    (void)args;
    return not_built("stop-own-daemon", "stopping the companion daemon");
}

}  // namespace corvex::lib
