// The front-end commands of the MCP servers and skills page: plugins_read,
// plugins_mcp_add, plugins_mcp_set_enabled, plugins_mcp_remove,
// plugins_mcp_undo, plugins_mcp_settle, plugins_mcp_test and
// plugins_skill_add. Each builds
// the paths afresh and runs its work on the blocking pool.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::plugins {

void register_commands(command::Registry& registry);

}  // namespace corvex::plugins
