// The Orchestrator runtime as a driven session's start and stop reach it,
// through the `agents::OrchestratorLink` their commands are handed:
// conversations and workers registered, briefed and forgotten; the
// Orchestrator folder and the conversation's "cloud" server; and the
// registration with the companion, handed to `queen_reg` (an agent's start
// and stop).
#include <memory>

#include "agents/orchestrator_link.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator/queen_agent.hpp"
#include "queen_reg/queen_reg.hpp"
#include "orchestrator/worker_guide.hpp"

namespace corvex::queen {
namespace {

class QueenLink final : public agents::OrchestratorLink {
public:
    void forget_conversation(const std::string& session) override { queen_agent::forget(session); }
    std::string with_brief(const std::string& session, std::string text) override {
        return queen_agent::with_brief(session, std::move(text));
    }
    std::string with_worker_brief(const std::string& session, std::string text) override {
        return worker_guide::with_brief(session, std::move(text));
    }
    void forget_worker(const std::string& session) override { worker_guide::forget(session); }
    // A start registers an Orchestrator here; an end or stop removes the
    // session's registrations (at this computer too for an Orchestrator).
    void registration(const std::string& session, SessionEvent event, bool orchestrator) override {
        queen_reg::agent(session, event == SessionEvent::Started ? queen_reg::AgentPhase::Started
                                                                 : queen_reg::AgentPhase::Stopped,
                         orchestrator);
    }
    void register_conversation(const std::string& session, const std::string& agent, bool ask) override {
        queen_agent::register_session(session, agent, ask);
    }
    std::optional<std::filesystem::path> dir() override { return queen_agent::dir(); }
    Result<agents::McpServer> cloud_server(const std::string& session) override {
        return queen_agent::cloud_server(session);
    }
    void started(const std::string& session, bool resumed) override { queen_agent::started(session, resumed); }
    void register_worker(const std::string& session, const std::string& agent,
                         const std::optional<std::string>& decisions) override {
        worker_guide::register_session(session, agent, decisions);
    }
};

}  // namespace

std::shared_ptr<agents::OrchestratorLink> agents_link() { return std::make_shared<QueenLink>(); }

}  // namespace corvex::queen
