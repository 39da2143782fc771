// The one list of modules that implement front-end commands. Add a module's
// register_commands here when it lands.
#include "lib/registry.hpp"

#include "agent_help.hpp"
#include "auto_answer.hpp"
#include "conversations.hpp"
#include "lib/local_files.hpp"
#include "lib/project_share.hpp"
#include "lib/workspace_file.hpp"

namespace corvex::lib {

void register_all_commands(Registry& registry) {
    agent_help::register_commands(registry);
    auto_answer::register_commands(registry);
    workspace_file::register_commands(registry);
    project_share::register_commands(registry);
    conversations::register_commands(registry);
    local_files::register_commands(registry);
}

}  // namespace corvex::lib
