// The context gateway attachment of sessions. For now only how Claude Code
// names the companion's own MCP tools.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::attach {

// The companion's tool name inside a Claude Code tool name: the rest after
// "mcp__cor-vex__" when it is not empty and holds no "__"; none for the bare
// prefix, other servers and names with a further "__".
std::optional<std::string> own_mcp_tool(std::string_view name);

}  // namespace corvex::attach
