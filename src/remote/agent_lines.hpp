// The start and resume lines of the terminal agents that run in host
// sessions besides Claude Code (Codex, Cursor's agent, Aider).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvex::remote_agents {

// (start line, resume line), each ending in "; exec bash -l" so the pane
// keeps a login shell once the agent ends; none for an agent not in the
// table ("codex", "cursor", "aider").
std::optional<std::pair<std::string, std::string>> host_lines(std::string_view agent,
                                                              std::optional<std::string_view> prompt, bool resume);

}  // namespace corvex::remote_agents
