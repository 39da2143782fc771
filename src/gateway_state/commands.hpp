// The model gateway's start-up and its front-end command.
#pragma once

#include <filesystem>

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::gateway_state {

// Stores the data folder. The session decision is handed its key helper and
// its `for_session` by session_start/'s Claude start.
void install(const std::filesystem::path& data_dir);

// `gateway_state` {force?}.
void register_commands(command::Registry& registry);

}  // namespace corvex::gateway_state
