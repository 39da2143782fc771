// `spawn_session`: the front-end command that starts one session of the
// workspace. On this computer it starts plain shells and the terminals that
// run one command (an agent's sign-in, a doctor action of the companion, the
// companion's team actions) and Claude Code (session_start/claude_start) in a
// local pseudo-terminal or headless. Sessions on SSH hosts run in tmux there
// (session_start/host_start), attached through a local ssh client.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "session_start/spawn_args.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::session_start {

// Starts the session; answers the terminal's process id (0 when unknown) or
// the sentence for the person.
[[nodiscard]] Result<std::uint32_t> spawn_session(const SpawnArgs& args, const SpawnPlace& place);

// Registers `spawn_session` on the application state's terminal registry;
// however a start ends, its session stops counting as being started.
void register_spawn_command(command::Registry& registry);

}  // namespace corvex::session_start
