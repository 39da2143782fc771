// The front-end commands of the role catalogue and the role brief:
// `roles_load`, `roles_save`, `roles_reset` (answered at once with the
// catalogue in compact form) and `role_brief` (which probes the session's
// folder on the blocking pool).
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::roles {

void register_commands(command::Registry& registry);

}  // namespace corvex::roles
