// The sub-programs chosen by the first argument.
#include "app/subprograms.hpp"

#include <cstdio>

#include "companion/own_daemon.hpp"
#include "endpoint/agent.hpp"
#include "endpoint/agent_cli.hpp"
#include "endpoint/agent_help.hpp"
#include "gateway_state/helper.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator_tools/catalogue.hpp"

namespace corvex::app {

int mcp_stdio() { return agent::stdio_bridge(); }

namespace {

// The guide and the listing name the catalogue's tools and who may call them.
void know_the_tools() {
    orchestrator_tools::install();
    queen::install_link();
}

}  // namespace

int agent_help_main() {
    know_the_tools();
    return agent_help::main();
}

int agent_cli_main(std::vector<std::string> args) {
    know_the_tools();
    return agent_cli::main(args);
}

int gateway_key_main(std::vector<std::string> args) { return gateway_state::helper_main(args); }

int own_daemon_main(std::vector<std::string> args) { return own_daemon::main(args); }

}  // namespace corvex::app
