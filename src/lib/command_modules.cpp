// The one list of modules that implement front-end commands. Add a module's
// register_commands here when it lands.
#include "lib/registry.hpp"

#include "agent_help.hpp"
#include "agents.hpp"
#include "auto_answer.hpp"
#include "conversations.hpp"
#include "keys_file.hpp"
#include "lib/local_files.hpp"
#include "lib/open_link.hpp"
#include "lib/project_share.hpp"
#include "lib/shell_commands.hpp"
#include "lib/single_instance.hpp"
#include "lib/terminals.hpp"
#include "lib/workspace_file.hpp"
#include "lib/ws_info.hpp"
#include "platform.hpp"
#include "project.hpp"
#include "run.hpp"
#include "term_reattach.hpp"
#include "update_guard.hpp"

namespace corvex::lib {

// Hands the same registry to each module in turn. A handler alone does not make a command
// reachable through Dispatcher: the name must also have a row in its table. With a handler but no
// row, dispatch returns false; with a row but no handler, the caller gets an error reply. A
// module's own header therefore has to be included above and its call added here, and the table
// checked for the names it brings.
void register_all_commands(Registry& registry) {
    platform::register_commands(registry);
    shell_commands::register_commands(registry);
    keys_file::register_commands(registry);
    terminals::register_commands(registry);
    agents::register_commands(registry);
    agent_help::register_commands(registry);
    auto_answer::register_commands(registry);
    workspace_file::register_commands(registry);
    project_share::register_commands(registry);
    conversations::register_commands(registry);
    local_files::register_commands(registry);
    register_instance_commands(registry);
    project::register_commands(registry);
    run::register_commands(registry);
    term_reattach::register_commands(registry);
    update_guard::register_commands(registry);
    ws_info::register_commands(registry);
    open_link::register_commands(registry);
}

}  // namespace corvex::lib
