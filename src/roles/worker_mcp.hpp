// The worker MCP configuration of a session whose role has `cloud` set: a
// small file in the app's data folder that gives Claude Code the workspace's
// own MCP server "cloud" on the agent endpoint of the app's receiver
// ("/agent/" + the agent token). Writing it announces the session to the
// caller registry as an expected worker and records the lead it works for.
// The file holds a token, so it is written 0600; it goes when the session is
// stopped, and a start-up sweep removes those of sessions no longer recorded.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace corvex::roles {

namespace fs = std::filesystem;

// Writes "worker-mcp-<session>.json" in `data_dir` naming
// "http://127.0.0.1:<port>/agent/<agent_token>" with the header
// X-WS-Session; its path. Errors: "invalid session id", the caller
// registry's refusal, "The app's receiver is not listening, so a worker has
// no endpoint to reach." while `port` is 0, and the write's sentence.
[[nodiscard]] Result<fs::path> worker_mcp_config(const fs::path& data_dir, std::uint16_t port,
                                                 std::string_view agent_token, std::string_view session,
                                                 std::optional<std::string_view> lead);

// Deletes the session's file and its leftover temporaries; nothing for an id
// that breaks the session id rule; errors are ignored.
void forget_worker_mcp_config(const fs::path& data_dir, std::string_view session);

// Removes the files (and temporaries) of sessions for which `keep` is false
// that are at least `min_age` old; skips folders, links, files changed in the
// future and names of other shapes. Answers how many were removed.
std::size_t sweep_worker_mcp_configs(const fs::path& folder, const std::function<bool(std::string_view)>& keep,
                                     std::chrono::seconds min_age);

// At start-up: when the workspace file lists sessions, sweeps (on a thread
// of its own, not waited for) the files of sessions it does not list that are
// at least an hour old, and reports "removed N MCP configs of ended worker
// sessions" on standard error when it removed any.
void sweep_ended_workers(const fs::path& data_dir);

// The session id that a file name of the worker configurations carries, or none.
std::optional<std::string> worker_mcp_session(std::string_view file_name);

}  // namespace corvex::roles
