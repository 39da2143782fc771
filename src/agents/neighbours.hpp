// What the agent runtime asks of other parts of the app: the Orchestrator
// runtime, start tickets of the gateway attachment, the model catalogue, the
// protocol client's role guards and the data folder.
//
// Each is a narrow interface set once at start-up (`set_neighbours`). Until a
// part is installed, a stand-in gives the behaviour of that part with nothing
// in it: no Orchestrator conversations or approval cards, no protocol
// connections, no model catalogue, the role catalogue read from roles.json.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/start_records.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::agents {

// The Orchestrator runtime, as the session commands use it.
class OrchestratorLink {
public:
    enum class CardAnswer {
        NotACard,         // the request id does not begin with "cloud-gate-"; nothing was done
        Settled,          // the open card was answered
        AlreadyAnswered,  // no such card is open for the session
    };
    enum class SessionEvent { Started = 0, Ended = 1 };

    virtual ~OrchestratorLink() = default;
    // Answers an open approval card of the session: allowed exactly when
    // `option_id` is "allow".
    virtual CardAnswer answer_card(const std::string& session, const std::string& request_id,
                                   const std::string& option_id) = 0;
    // Denies every approval card still open for the session.
    virtual void deny_open_cards(const std::string& session) = 0;
    // Drops the session from the Orchestrator's conversations and denies its open cards.
    virtual void forget_conversation(const std::string& session) = 0;
    // The prompt with the Orchestrator's brief in front while it is pending; else unchanged.
    virtual std::string with_brief(const std::string& session, std::string text) = 0;
    // The prompt with the worker brief in front while it is pending; else unchanged.
    virtual std::string with_worker_brief(const std::string& session, std::string text) = 0;
    virtual void forget_worker(const std::string& session) = 0;
    // Forgets the tokens, caller kind and host proofs of the app's MCP endpoint for the session.
    virtual void forget_caller(const std::string& session) = 0;
    // Records a session's start or end for the Orchestrator's registration.
    virtual void registration(const std::string& session, SessionEvent event, bool orchestrator) = 0;
};

// Start tickets of the gateway attachment: the newest start of a session wins.
class StartTickets {
public:
    virtual ~StartTickets() = default;
    // Advances and answers the session's ticket (the first is 1).
    virtual std::uint64_t bump(const std::string& session) = 0;
    // True while no later bump happened for the session.
    virtual bool current(const std::string& session, std::uint64_t ticket) = 0;
};

class ModelCatalog {
public:
    virtual ~ModelCatalog() = default;
    // The model catalogue state; may block.
    [[nodiscard]] virtual Result<Json> state(bool force) = 0;
    // Whether the catalogue lists `model` as usable.
    virtual bool lists(const Json& catalogue, const std::string& model) = 0;
};

// The protocol client's side of role guards.
class AcpLink {
public:
    virtual ~AcpLink() = default;
    // Applies the guard to the session's open connection; "This agent session
    // is not running." when it has none.
    [[nodiscard]] virtual Status set_guard(const std::string& session, const Guard& guard) = 0;
};

struct Neighbours {
    std::shared_ptr<OrchestratorLink> orchestrator = {};
    std::shared_ptr<StartTickets> tickets = {};
    std::shared_ptr<ModelCatalog> models = {};
    std::shared_ptr<AcpLink> acp = {};
    // The app's data folder (the folder of roles.json, read by the role
    // catalogue on every look-up).
    std::function<Result<std::filesystem::path>()> data_dir = {};
};

// The installed neighbours; any member never installed is its stand-in.
Neighbours neighbours();

// Installs neighbours at start-up; empty members keep the stand-ins.
void set_neighbours(Neighbours installed);

}  // namespace corvex::agents
