// The protocol client's front-end commands.
#pragma once

#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Host;
class Registry;
}  // namespace corvex::command

namespace corvex::acp {

// The work of `acp_bridge_setup`: refuses an unknown agent (the id + " is not
// a known agent.") and one whose launch needs no pinned bridge (its name +
// " needs no bridge."), then sets the bridge up on a worker thread and
// waits, sending "acp-bridge" {agent, step} events to `host`. A set-up that
// dies answers "The setup stopped unexpectedly.\n" and why.
[[nodiscard]] Status bridge_setup(const std::string& agent, command::Host* host);

// acp_bridge_setup.
void register_commands(command::Registry& registry);

}  // namespace corvex::acp
