// The front-end commands of host setup.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::remote_setup {

void register_commands(command::Registry& registry);

}  // namespace corvex::remote_setup
