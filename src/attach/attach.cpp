/*
 * Strips the fixed prefix from a tool name: "mcp__cor-vex__read" gives "read", while
 * "mcp__cor-vex__a__b" gives none.
 */
#include "attach/attach.hpp"

namespace corvex::attach {

std::optional<std::string> own_mcp_tool(std::string_view name) {
    constexpr std::string_view prefix = "mcp__cor-vex__";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    if (rest.empty() || rest.find("__") != std::string_view::npos) return std::nullopt;
    return std::string(rest);
}

}  // namespace corvex::attach
