// The sub-programs chosen by the first argument.
#include "app/subprograms.hpp"

#include <cstdio>

#include "companion/own_daemon.hpp"
#include "endpoint/agent.hpp"
#include "endpoint/agent_cli.hpp"
#include "endpoint/agent_help.hpp"
#include "gateway_state/helper.hpp"

namespace corvex::app {

// A plain forward, like the others here: what the called function returns becomes the exit code
// unchanged.
int mcp_stdio() { return agent::stdio_bridge(); }

int agent_help_main() {
    return agent_help::main();
}

int agent_cli_main(std::vector<std::string> args) {
    return agent_cli::main(args);
}

// The arguments are handed on whole, with none checked or removed here.
int gateway_key_main(std::vector<std::string> args) { return gateway_state::helper_main(args); }

int own_daemon_main(std::vector<std::string> args) { return own_daemon::main(args); }

}  // namespace corvex::app
