// Where Claude Code keeps its configuration, and the MCP server names its
// state file ".claude.json" declares.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <string>

namespace corvex::attach {

// ".claude.json" in $CLAUDE_CONFIG_DIR when that is an absolute path, else
// in the home folder. The login shell's value does not move this file.
std::filesystem::path claude_json_path();

// The MCP server names Claude Code's state file declares: its top-level
// "mcpServers" (the user scope) and each project's (the local scope), keyed
// by the project folder exactly as written. Only names are read; the server
// entries are passed over without being built.
struct McpNames {
    std::map<std::string, std::set<std::string>> local_names = {};
    std::set<std::string> user_names = {};
};

// The names of a state file's text: exactly one JSON document (no byte
// order mark, nothing but white space after it) with "mcpServers" an object
// and "projects" an object of objects whose "mcpServers" is an object; a
// recognised key given twice or of another type gives none.
std::optional<McpNames> names_of(std::string_view text);

// The names of the file at `path`, kept in one slot with the file's
// modification time (taken before the read): an unchanged file costs one
// stat. A missing file gives empty names; a file that does not read as a
// state file gives the names last read for the same path (else empty) and
// is read again next time.
std::shared_ptr<const McpNames> mcp_names(const std::filesystem::path& path);

// Whether the user scope declares the companion's server "cor-vex".
bool user_has_cor_vex(const std::filesystem::path& path);

}  // namespace corvex::attach

namespace corvex::hooks {

// Claude Code's configuration folder: the captured login environment's
// CLAUDE_CONFIG_DIR when it holds the variable (an empty or relative value
// means the default, and the process's value is then not consulted), else
// the process's absolute CLAUDE_CONFIG_DIR, else ~/.claude. Never starts or
// waits for a capture of the login environment.
std::filesystem::path claude_config_dir();

}  // namespace corvex::hooks
