// The agent runtime's view of the gateway attachment (`agents::AttachLink`):
// what a protocol session's start asks of this folder, and the start tickets.
// app/ installs it; the runtime core sits below this folder and reaches it only
// through the link.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "agents/neighbours.hpp"

namespace corvex::attach {

// Forwards to `session_env`, `prepare_spawn`, `binary`, `prepare`, the
// protocol session's report (`acp_report`/`acp_hooks`) and the registers
// (`record`, `bump`, `ticket_current`, `cancel_start`). Not final: a test's
// link may replace a few parts and keep the rest.
class AgentsLink : public agents::AttachLink {
public:
    void prepare() override;
    agents::EnvPairs session_env(const std::string& session) override;
    agents::EnvPairs prepare_spawn(const std::string& folder, const std::optional<std::string>& role,
                                   bool orchestrator) override;
    std::optional<std::filesystem::path> binary() override;
    Json acp_report(const std::string& agent, const std::string& session, bool mcp, bool installed,
                    const Json& access, bool client_calls) override;
    Json acp_hooks(Json report, const std::string& name, const std::string& agent_hooks,
                   const std::optional<std::string>& setup_key, const std::optional<std::string>& hooks_state) override;
    void record(const std::string& session, Json report) override;
    std::uint64_t start_ticket(const std::string& session) override;
    bool ticket_current(const std::string& session, std::uint64_t ticket) override;
    void cancel_start(const std::string& session) override;
};

}  // namespace corvex::attach
