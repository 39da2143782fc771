// The sub-programs chosen by the first argument. Those whose subsystems are
// not built yet say so in one line and fail, so that no caller mistakes them
// for success; each body is replaced when its subsystem lands.
#include "app/subprograms.hpp"

#include <cstdio>

#include "companion/own_daemon.hpp"
#include "endpoint/agent.hpp"
#include "endpoint/agent_cli.hpp"
#include "endpoint/agent_help.hpp"

namespace corvex::app {
namespace {

int not_built(const char* word, const char* what) {
    std::fprintf(stderr, "corvex-workspace %s: %s is not part of this build yet.\n", word, what);
    return 1;
}

}  // namespace

int mcp_stdio() { return agent::stdio_bridge(); }

int agent_help_main() { return agent_help::main(); }

int agent_cli_main(std::vector<std::string> args) { return agent_cli::main(args); }

int gateway_key_main() { return not_built("gateway-key", "the model gateway's key helper"); }

int own_daemon_main(std::vector<std::string> args) { return own_daemon::main(args); }

}  // namespace corvex::app
