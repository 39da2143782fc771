// The session driver "acp": starts an agent program that speaks the Agent
// Client Protocol and steers it through the session operations.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/conn.hpp"
#include "acp/seams.hpp"
#include "agents/drivers.hpp"
#include "agents/neighbours.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::acp {

class AcpDriver final : public agents::AgentDriver {
public:
    struct Options {
        Sink sink = {};      // where every connection's events go
        Limits limits = {};  // the waits for the agent's answers
        Seams seams = {};    // the parts a test puts in place of the installer's and the companion's
    };
    explicit AcpDriver(Options options) : m_options(std::move(options)) {}

    std::string_view id() const override { return "acp"; }
    // Starts the agent program for the request and runs the handshake and
    // the first prompt; blocks for the handshake. See `start_session`.
    Result<agents::StartResult> start(agents::StartRequest request) override;
    Status prompt(const std::string& session, const std::string& text,
                  const std::vector<std::string>& files) override;
    Status respond(const std::string& session, const std::string& request_id, const std::string& option_id) override;
    Status cancel(const std::string& session) override;
    Status set_mode(const std::string& session, const std::string& mode) override;
    void stop(const std::string& session) override;

private:
    Options m_options;
};

// The start: settles the MCP servers (looked up commands, the default
// servers, the companion's project root; the companion's own server only
// when the companion is found), finds the program (an installed
// adapter, else the launch's binary on the login PATH), stops an earlier
// session of the id, starts the program in its own process group with a
// cleaned environment, builds and registers the connection with its reader
// threads, runs the handshake and sends the first prompt. A failed handshake
// or first prompt stops the session before the start fails with its
// sentence. Answers the agent's session id and the program's process id.
// The request's Orchestrator rules go to the connection; `seams` are the
// installer's and the companion's own where empty.
[[nodiscard]] Result<agents::StartResult> start_session(agents::StartRequest request, const Sink& sink,
                                                        const Limits& limits, const Seams& seams = {});

// The MCP servers every session gets, each only when available: "cor-vex"
// (the companion found on the login PATH) and "cloud" (this program with
// "mcp", when its file name is "corvex-workspace" or "Corvex Code", a final
// ".exe" or ".EXE" ignored, with the app's XDG_DATA_HOME when that is an
// absolute path). `self` is this program's executable.
std::vector<agents::McpServer> default_mcp_servers(const std::optional<std::filesystem::path>& self);
std::vector<agents::McpServer> default_mcp_servers();



// Registers the driver "acp" with the application sink.
void install(command::Host* host);

// The protocol client as the agent runtime's `AcpLink` (its role guards and
// the companion's client calls), which the role and start commands pass in.
std::shared_ptr<agents::AcpLink> agents_link();

// The environment pairs that scope a session's MCP server to the folder's
// project root, as the companion finds it (unless the seams' `root_env` stands in).
agents::EnvPairs project_root_env(const std::filesystem::path& folder);

}  // namespace corvex::acp
