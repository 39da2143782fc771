// Per-conversation MCP configuration files of the Orchestrator.
//
// Every Orchestrator conversation reaches the app's MCP server "cloud" through
// its own copy of the shared `queen-mcp.json`, in which the "cloud" server
// sends `X-WS-Session` with the conversation's session id. The copies are
// "queen-mcp-<session id>.json" beside the shared file; forgetting a
// conversation removes its copy, and a sweep removes the copies of
// conversations that no longer exist.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::conversations {

// Writes the conversation's file from `shared` and answers its path. The
// caller registry is told to expect the session as an Orchestrator
// conversation before the file is written. Errors: "invalid session id", the
// read or parse error of the shared file, "the Orchestrator's MCP config has
// no cloud server", the registry's refusal, "no config dir", the write error.
// The shared file is never changed.
[[nodiscard]] Result<std::filesystem::path> session_mcp_config(const std::filesystem::path& shared,
                                                               std::string_view session);

// Removes the conversation's file (for a valid id; failures ignored), then
// tells the caller registry and the companion registration to forget it.
void forget_conversation(const std::filesystem::path& shared, std::string_view session);

// Removes every conversation file (and leftover temporary) beside `shared`
// whose session id is not exactly one of `keep`; answers how many went.
std::uint64_t sweep(const std::filesystem::path& shared, const std::vector<std::string>& keep);

void register_commands(command::Registry& registry);

}  // namespace corvex::conversations
