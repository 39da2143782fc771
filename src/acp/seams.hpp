// The parts of the protocol client that a test puts in place of the real
// ones: the adapter installer's answers, the companion's project root and its
// client calls. They are handed to the driver (`AcpDriver::Options`) and a
// start (`start_session`); an empty member is the client's own part.
#pragma once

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
    // The environment pairs that tell the companion a folder's project root
    // (empty: `project_root_env`).
    std::function<agents::EnvPairs(const std::filesystem::path& folder)> root_env = {};
    // The installed adapter of an npm package, if any (empty: `acp_bridge::installed`).
    std::function<std::optional<Installed>(const std::string& package)> installed_bridge = {};
    // The label of a known adapter ("the Codex bridge"); none for others
    // (empty: the installer's known bridges).
    std::function<std::optional<std::string>(const std::string& package)> bridge_label = {};
    // Serves one file or terminal request of the agent (empty: through the
    // companion's client calls).
    std::function<Outcome(Conn& conn, const std::string& method, Json params)> client_call = {};
};

}  // namespace corvex::acp
