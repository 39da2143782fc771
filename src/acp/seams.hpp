// What the protocol client asks of parts of the app that are built later:
// the Orchestrator's rules and caller tokens, the gateway attachment's
// project root, the adapter installer, and the client calls through the
// companion.
//
// Each is one function, filled once at start-up by app/'s wiring (the slot
// "acp/seams", `set_seams`). An empty one is
// the stand-in for a part with nothing in it (no Orchestrator session, no
// project root variable), or the protocol client's own part: the adapter
// installer (`acp_bridge`) and the client calls through the companion.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "acp/wire.hpp"
#include "agents/catalog.hpp"
#include "base/json.hpp"

namespace corvex::acp {

class Conn;

// How to run an installed adapter: its program and the arguments that go
// before the launch's own.
struct Installed {
    std::string program;
    std::vector<std::string> args;
};

struct Seams {
    // The optionId to select at once for a permission request of the
    // Orchestrator's own session and tools; none for everything else.
    std::function<std::optional<std::string>(const std::string& ws_session, const Json& params)> auto_allow = {};
    // The environment pairs that tell the companion a folder's project root.
    std::function<agents::EnvPairs(const std::filesystem::path& folder)> root_env = {};
    // Revokes the app's MCP caller tokens that the session's agent process holds.
    std::function<void(const std::string& ws_session, std::uint32_t pid)> revoke_root = {};
    // The installed adapter of an npm package, if any (empty: `acp_bridge::installed`).
    std::function<std::optional<Installed>(const std::string& package)> installed_bridge = {};
    // The label of a known adapter ("the Codex bridge"); none for others
    // (empty: the installer's known bridges).
    std::function<std::optional<std::string>(const std::string& package)> bridge_label = {};
    // Serves one file or terminal request of the agent (empty: through the
    // companion's client calls).
    std::function<Outcome(Conn& conn, const std::string& method, Json params)> client_call = {};
};

// The installed seams (a copy; empty members are the stand-ins).
Seams seams();
// Installs seams; empty members keep what was installed before.
void set_seams(Seams installed);
// Back to the stand-ins (for tests).
void reset_seams();

}  // namespace corvex::acp
