// Claude Code's own configuration file, as far as the health page reads it:
// which MCP servers it declares (stand-in of the gateway attachment, which
// will own this file).
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace corvex::attach {

// ".claude.json" in $CLAUDE_CONFIG_DIR when that is set and not empty, else
// in the home folder.
std::filesystem::path claude_json_path();

// The names under the file's top-level "mcpServers" object (servers of single
// projects, nested deeper, do not count). Remembered per file while its
// modification time stays the same; an empty set when the file cannot be
// read or holds no such object.
std::set<std::string> mcp_names(const std::filesystem::path& path);

}  // namespace corvex::attach
