// The agent bus as this computer sees it: the companion's agents (presence
// route, else its registry file) tied to the workspace sessions whose
// terminals run them, and its latest messages (the live cache, else the
// "bus.list" or "agent.messages" route, else the registry's scratchpad).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace corvex::bus {

using Pid = std::uint32_t;
// (terminal process id, workspace session id) of this app's terminals.
using TerminalPairs = std::vector<std::pair<Pid, std::string>>;
using ParentMap = std::unordered_map<Pid, Pid>;
using TerminalMap = std::unordered_map<Pid, std::string>;

// The most registry.json may hold; a larger file is refused, not read.
inline constexpr std::uint64_t kRegistryMax = std::uint64_t{16} << 20;
// Messages asked of the service, and registry messages kept.
inline constexpr int kSnapshotMessages = 300;

// {"ok": true, "agents", "messages"} or {"ok": false, "error"}. Never fails;
// blocks for its service reads.
Json snapshot(const TerminalPairs& terminals);

// Process id to parent process id, from one look at the process table.
ParentMap parent_map();

// The session of the terminal that `pid` runs under: the pid itself and at
// most 15 ancestors are looked at; a parent below 2 or equal to its child
// ends the walk. With no parent map only the pid itself counts.
std::optional<std::string> session_of(Pid pid, const ParentMap& parents, const TerminalMap& terminals);

// The ten-member row of a registry entry; `alive` when its pid is in the
// parent map, and then its session by the process walk.
Json registry_row(const Json& entry, const ParentMap& parents, const TerminalMap& terminals);

// registry.json's bytes read with the limit above, parsed; the snapshot's
// refusal sentence otherwise.
std::expected<Json, std::string> read_registry(const std::filesystem::path& file);

}  // namespace corvex::bus
