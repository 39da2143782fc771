// Claude Code's own configuration file, as far as the health page reads it:
// which MCP servers it declares (stand-in of the gateway attachment, which
// will own this file).
#pragma once

#include <filesystem>
#include <set>
#include <string>

namespace corvex::attach {

// ".claude.json" in $CLAUDE_CONFIG_DIR when that is an absolute path, else
// in the home folder. The login shell's value does not move this file.
std::filesystem::path claude_json_path();

// The names under the file's top-level "mcpServers" object (servers of single
// projects, nested deeper, do not count). Remembered per file while its
// modification time stays the same; an empty set when the file cannot be
// read or holds no such object.
std::set<std::string> mcp_names(const std::filesystem::path& path);

}  // namespace corvex::attach

namespace corvex::hooks {

// Claude Code's configuration folder: the captured login environment's
// CLAUDE_CONFIG_DIR when it holds the variable (an empty or relative value
// means the default, and the process's value is then not consulted), else
// the process's absolute CLAUDE_CONFIG_DIR, else ~/.claude. Never starts or
// waits for a capture of the login environment.
std::filesystem::path claude_config_dir();

}  // namespace corvex::hooks
