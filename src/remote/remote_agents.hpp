// Other agent programs on hosts (Codex, Cursor's agent, Aider): the part of
// the host probe that lists which of them a host has.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvex::remote_agents {

// "echo @@agents; for b in codex cursor-agent aider; ...; true" and a line feed.
std::string probe_sh();

// The agent ids ("codex", "cursor", "aider"), in table order, whose program
// is one of the section's trimmed lines.
std::vector<std::string> parse_probe(std::string_view section);

}  // namespace corvex::remote_agents
