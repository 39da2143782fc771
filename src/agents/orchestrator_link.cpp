#include "agents/orchestrator_link.hpp"

namespace corvex::agents {
namespace {

// Stand-in for the Orchestrator runtime: no conversations, no worker
// sessions, nothing registered.
class NoOrchestrator final : public OrchestratorLink {
public:
    void forget_conversation(const std::string&) override {}
    std::string with_brief(const std::string&, std::string text) override { return text; }
    std::string with_worker_brief(const std::string&, std::string text) override { return text; }
    void forget_worker(const std::string&) override {}
    void registration(const std::string&, SessionEvent, bool) override {}
};

}  // namespace

std::shared_ptr<OrchestratorLink> stand_in_orchestrator() { return std::make_shared<NoOrchestrator>(); }

}  // namespace corvex::agents
