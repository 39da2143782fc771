// What a start of a session is given: the arguments of `spawn_session`
// and what a local start needs of the application. Every kind of start
// (session_start/claude_start, host_start, host_claude) reads them, below
// the command that chooses among them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "agents/neighbours.hpp"
#include "base/error.hpp"

namespace corvex::app {
struct AppState;
}  // namespace corvex::app

namespace corvex::command {
class Call;
class Host;
}  // namespace corvex::command

namespace corvex::pty {
class PtyManager;
}

namespace corvex::session_start {

// The command's arguments, in the command's parameter order.
struct SpawnArgs {
    std::string id;
    std::string kind;
    std::string cwd;
    std::optional<std::string> claude_session_id;
    bool resume = false;
    std::optional<std::string> prompt;
    bool queen = false;
    bool queen_ask = false;
    bool cloud_connect = false;
    std::optional<std::string> queen_vault;
    std::optional<std::string> share_consent;
    std::optional<std::string> role;
    std::optional<std::string> model;
    std::optional<std::string> model_source;
    std::optional<std::string> effort;
    std::optional<std::string> permission;
    std::optional<std::string> spawned_by;
    std::optional<std::string> corvex_mode;
    std::optional<std::string> login;
    std::optional<std::string> instance_action;
    bool person = false;
    bool solo = false;
    bool balance = false;
    std::optional<std::string> host;
    std::optional<std::uint64_t> task;
    std::optional<std::string> branch;
    std::optional<std::string> on_mac;
    std::optional<std::string> shell;
    bool replay = false;
    std::optional<std::string> tui;
    bool stream = false;
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;

    // Reads the camelCase arguments; a missing required one or a value of the
    // wrong type gives the dispatcher's rejection naming the key.
    [[nodiscard]] static Result<SpawnArgs> read(const command::Call& call);

    // `host` present, non-empty and not exactly "local".
    bool host_session() const;
    // An Orchestrator conversation whose model comes from Corvex's gateway:
    // `queen` and `modelSource` exactly "corvex".
    bool orchestrator_on_corvex() const;
};

// What a local start needs of the application.
struct SpawnPlace {
    const pty::PtyManager& terminals;
    command::Host* host = nullptr;                  // receives the terminal's events
    std::filesystem::path data_dir = {};   // where a chosen version pin is recorded
    std::filesystem::path queen_dir = {};  // the Orchestrator's folder
    const app::AppState* state = nullptr;  // Claude Code starts need it
    // Model access of a Claude Code start: its proxy port and variables
    // (none: model access's own, `access::agents_link`).
    std::shared_ptr<agents::AccessLink> access = {};
};

}  // namespace corvex::session_start
