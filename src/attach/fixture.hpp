// The companion's own Claude Code setup for its governor profile (its MCP
// server entry and hook groups, recorded with the companion version that
// wrote them), embedded at build time from
// fixtures/corvex-claude-governor-mcp.json; and its hook groups adapted to
// one session's companion path.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace corvex::attach {

// (event name, hook group) pairs in order.
using HookGroups = std::vector<std::pair<std::string, Json>>;

// The parsed embedded document, parsed once.
const Json& fixture();
// The embedded text itself.
std::string_view fixture_text();

// The word as is when it is only ASCII letters, digits and "/._-+:@";
// otherwise in single quotes, each ' written as '\''.
std::string shell_word(std::string_view word);

// The groups of "settings"."hooks" with every "cor-vex " command starting
// with the quoted companion path instead, and "PowerShell" added after the
// first matcher piece "Bash" (unless a piece is already "PowerShell").
HookGroups governor_hooks(std::string_view companion);

}  // namespace corvex::attach
