// The Orchestrator runtime as the agent runtime's session commands reach it:
// approval cards answered and declined, conversations registered and
// forgotten. Briefs, workers and registration stay with their own parts;
// until those exist this link leaves prompts unchanged and records nothing.
#include <memory>

#include "agents/neighbours.hpp"
#include "orchestrator/orchestrator_link.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator/queen_agent.hpp"

namespace corvex::queen {
namespace {

class QueenLink final : public agents::OrchestratorLink {
public:
    CardAnswer answer_card(const std::string& session, const std::string& request_id,
                           const std::string& option_id) override {
        switch (queen_agent::answer(session, request_id, option_id)) {
        case queen_agent::Answer::NotACard: return CardAnswer::NotACard;
        case queen_agent::Answer::Answered: return CardAnswer::Settled;
        case queen_agent::Answer::AlreadyAnswered: return CardAnswer::AlreadyAnswered;
        }
        return CardAnswer::AlreadyAnswered;
    }
    void deny_open_cards(const std::string& session) override { queen_agent::deny_open(session); }
    void forget_conversation(const std::string& session) override { queen_agent::forget(session); }
    std::string with_brief(const std::string&, std::string text) override { return text; }
    std::string with_worker_brief(const std::string&, std::string text) override { return text; }
    void forget_worker(const std::string&) override {}
    void forget_caller(const std::string& session) override { orchestrator_link::forget(session); }
    void registration(const std::string&, SessionEvent, bool) override {}
    void register_conversation(const std::string& session, const std::string& agent, bool ask) override {
        queen_agent::register_session(session, agent, ask);
    }
};

}  // namespace

void install_link() { agents::set_neighbours(agents::Neighbours{.orchestrator = std::make_shared<QueenLink>()}); }

}  // namespace corvex::queen
