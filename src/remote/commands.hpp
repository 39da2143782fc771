// The front-end commands of the remote hosts: the registry's load and save,
// the host probe and the machine suggestions.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::remote {

void register_commands(command::Registry& registry);

}  // namespace corvex::remote
