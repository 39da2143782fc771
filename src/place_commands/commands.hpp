// The commands about this computer and the places it reaches: they stand
// above the ground modules that answer them, so those include nothing of the
// command frame.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::place_commands {

// `platform_info`, `project_info`, `run_targets`, `remote_link`, `list_dir`.
void register_commands(command::Registry& registry);

}  // namespace corvex::place_commands
