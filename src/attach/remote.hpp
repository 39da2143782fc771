// The gateway attachment of a Claude Code session on a host: the same plan as
// on this computer, made from the host's facts. Writes nothing; the host
// session start writes the two documents on the host.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "attach/plan.hpp"

namespace corvex::attach {

struct RemoteClaude {
    EnvList session_env = {};
    EnvList env = {};
    Report report = {};
    Json settings = {};
    std::optional<Json> mcp = {};
    bool through_proxy = false;
};

struct RemoteClaudeFacts {
    std::optional<std::filesystem::path> executable = {};  // the companion on the host
    Existing existing = {};                                // the person's own setup there
    Caps caps = {};                                        // the host companion's capabilities
    std::string session = {};
    Mode mode = Mode::Unset;
    bool orchestrator = false;
    std::string host = {};  // as shown to the person
    HostProxyCheck proxy = {};
    std::string role = {};  // empty: none
    bool rights = false;    // the session has a role rights file
};

// Never fails; `settings` (the base settings for a session on the host) is
// merged once and handed back in the result.
RemoteClaude claude_remote(Json settings, const RemoteClaudeFacts& facts);

}  // namespace corvex::attach
