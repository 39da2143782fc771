// The small programs the executable runs instead of the desktop application,
// chosen by its first argument. Each returns the process exit code.
#pragma once

#include <string>
#include <vector>

namespace corvex::app {

// "mcp": an MCP server on stdin/stdout bridged to the running app's agent endpoint.
int mcp_stdio();
// "agent-help": prints the guide for agents.
int agent_help_main();
// "call" / "tools": the agent command-line client; `args` begins with that word.
int agent_cli_main(std::vector<std::string> args);
// "gateway-key": prints the model gateway's key (reads the process arguments itself).
int gateway_key_main(std::vector<std::string> args);
// "stop-own-daemon": stops the companion daemon this app started; `args` are
// the arguments after the word, the first naming the data folder when present.
// Always 0.
int own_daemon_main(std::vector<std::string> args);

}  // namespace corvex::app
