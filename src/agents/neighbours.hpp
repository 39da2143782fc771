// What the agent runtime asks of other parts of the app: the Orchestrator
// runtime, the model catalogue and the data folder;
// and the shape of the gateway attachment, model access and the protocol
// client's role guards, which the commands above pass in. The rules and parts
// a driven start uses (role guard, product-model refusal, team rules,
// attachment, model access) are not here: the command that makes the start
// passes them in (agent_start.hpp).
//
// The Orchestrator's link is also how the app's other parts reach it (the
// agent guide, the conversation files, the worker MCP files, the protocol
// client's reader): one interface for everything the Orchestrator serves its
// neighbours, so none of them depends on its modules.
//
// Each is a narrow interface held in a wiring slot of this folder, filled once
// at start-up by app/'s wiring (`app::install_agent_links`). Until a slot is
// filled, its stand-in gives the behaviour of that part with nothing in it: no
// Orchestrator conversations or approval cards and no model catalogue.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/catalog.hpp"
#include "agents/start_records.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "base/slot.hpp"
#include "callers/registry.hpp"

namespace corvex::agents {

// Who calls the app's MCP endpoint (the caller registry's kinds).
using CallerKind = caller::Kind;

// The Orchestrator runtime as a session's start and end reach it: its
// conversations, workers and their briefs, and its registrations with the
// companion. Its approval cards are met by the commands above
// (session_start/), its callers are kept in callers/.
class OrchestratorLink {
public:
    enum class SessionEvent { Started = 0, Ended = 1 };

    virtual ~OrchestratorLink() = default;
    // Drops the session from the Orchestrator's conversations and denies its open cards.
    virtual void forget_conversation(const std::string& session) = 0;
    // The prompt with the Orchestrator's brief in front while it is pending; else unchanged.
    virtual std::string with_brief(const std::string& session, std::string text) = 0;
    // The prompt with the worker brief in front while it is pending; else unchanged.
    virtual std::string with_worker_brief(const std::string& session, std::string text) = 0;
    virtual void forget_worker(const std::string& session) = 0;
    // Records a session's start or end for the Orchestrator's registration.
    virtual void registration(const std::string& session, SessionEvent event, bool orchestrator) = 0;

    // Marks the session's registration with the companion for removal.
    virtual void registration_ended(const std::string&) {}
    // Removes an Orchestrator's registration where it ran: on `host`, or on
    // this computer when none (also a registration this process never made).
    virtual void registration_removed(const std::string&, const std::optional<std::string>&) {}

    // What starting a session asks of the Orchestrator runtime. The stand-ins
    // hold nothing: no Orchestrator folder, so no Orchestrator session starts.
    // The Orchestrator's folder; none while it is not set up.
    virtual std::optional<std::filesystem::path> dir() { return std::nullopt; }
    // The Orchestrator's own MCP server "cloud" for a conversation, or why not.
    [[nodiscard]] virtual Result<McpServer> cloud_server(const std::string&) {
        return fail("The Orchestrator's folder is not set up.");
    }
    // Records the session as an Orchestrator conversation of `agent`.
    virtual void register_conversation(const std::string&, const std::string& /*agent*/, bool /*ask*/) {}
    // Marks the conversation's brief as due (new) or sent (resumed).
    virtual void started(const std::string&, bool /*resumed*/) {}
    // Records the session as a worker of `agent` with the team's decisions.
    virtual void register_worker(const std::string&, const std::string& /*agent*/,
                                 const std::optional<std::string>& /*decisions*/) {}
};

// The gateway attachment of a session: the companion's session variables and
// project preparation, the companion lookup, the capabilities preparation, the
// protocol session's attach report and its kept record, and the start tickets
// (the newest start of a session wins; a stop makes every earlier one stale).
// The commands above hand in attach/'s (`attach::AgentsLink`); this base is
// the stand-in of a build without an attachment: no variables, no
// companion, no report kept, and every ticket stays current.
class AttachLink {
public:
    virtual ~AttachLink() = default;
    // Prepares this computer's attachment; may block. Its outcome is not used.
    virtual void prepare() {}
    // COR_VEX_SESSION_ID and COR_VEX_SESSION_NAME of the session.
    virtual EnvPairs session_env(const std::string&) { return {}; }
    // The environment of a start in `folder` (role, project root, Orchestrator).
    virtual EnvPairs prepare_spawn(const std::string& /*folder*/, const std::optional<std::string>& /*role*/,
                                   bool /*orchestrator*/) {
        return {};
    }
    // The companion program, when installed.
    virtual std::optional<std::filesystem::path> binary() { return std::nullopt; }
    // The report of how a protocol session is attached, and its completion
    // with the agent's hook facts.
    virtual Json acp_report(const std::string& agent, const std::string& session, bool mcp, bool installed,
                            const Json& access, bool client_calls);
    virtual Json acp_hooks(Json report, const std::string& name, const std::string& agent_hooks,
                           const std::optional<std::string>& setup_key, const std::optional<std::string>& hooks_state);
    // Keeps the report as the session's attachment record.
    virtual void record(const std::string& session, Json report);
    // Advances the session's start ticket and answers it.
    virtual std::uint64_t start_ticket(const std::string&) { return 0; }
    // True exactly when `ticket` is still the session's newest.
    virtual bool ticket_current(const std::string&, std::uint64_t) { return true; }
    // Makes every ticket of the session given so far stale.
    virtual void cancel_start(const std::string&) {}
};

// Model access (keys and base addresses). This base gives nothing; the
// commands above hand in model access's own (`access::agents_link`).
class AccessLink {
public:
    virtual ~AccessLink() = default;
    // The agent's model-access environment; `kind` 0 the person's start, 1
    // another caller's, 2 the Orchestrator. Records the session's access.
    virtual EnvPairs session_env_at(const std::string&, const std::string&, int /*kind*/,
                                    std::optional<std::uint16_t> /*proxy_port*/) {
        return {};
    }
    // The running model proxy's port, started when needed; none when it does not run.
    virtual std::optional<std::uint16_t> ensure_proxy_port();
    // The session's recorded access; null when none.
    virtual Json session_access(const std::string& session);
    virtual std::optional<std::string> agent_hooks_state(const std::string&) { return std::nullopt; }
};

class ModelCatalog {
public:
    virtual ~ModelCatalog() = default;
    // The model catalogue state; may block.
    [[nodiscard]] virtual Result<Json> state(bool force) = 0;
    // Whether the catalogue lists `model` as usable.
    virtual bool lists(const Json& catalogue, const std::string& model) = 0;
};

// The protocol client's side of role guards. No slot holds it: the commands
// that set a role or start a session (session_start/) sit above the protocol
// client and pass `acp::agents_link` in.
class AcpLink {
public:
    virtual ~AcpLink() = default;
    // Applies the guard to the session's open connection; "This agent session
    // is not running." when it has none.
    [[nodiscard]] virtual Status set_guard(const std::string& session, const Guard& guard) = 0;
    // Whether the companion on the login PATH offers the client calls (runs it once per version).
    virtual bool client_calls() { return false; }
};

// The wiring slots. A reader that needs one part calls `get()`; the stand-ins
// are those described above.
extern Slot<std::shared_ptr<OrchestratorLink>> g_orchestrator;
extern Slot<std::shared_ptr<ModelCatalog>> g_models;

struct Neighbours {
    std::shared_ptr<OrchestratorLink> orchestrator = {};
    std::shared_ptr<ModelCatalog> models = {};
    // The app's data folder (the folder of roles.json, read by the role
    // catalogue on every look-up). Not wiring: the platform's folder, which a
    // test may move (`set_neighbours`).
    std::function<Result<std::filesystem::path>()> data_dir = {};
};

// What the slots hold now, each the stand-in while unfilled.
Neighbours neighbours();

// The stand-ins of the Orchestrator link and the protocol client, for a
// caller given none.
std::shared_ptr<OrchestratorLink> stand_in_orchestrator();
std::shared_ptr<AcpLink> stand_in_acp();

// For tests that wire a part of their own: fills the slot of each member
// given; empty members leave theirs as they are. The app fills the slots in
// its wiring only.
void set_neighbours(Neighbours parts);

// Back to the stand-in Orchestrator link (for tests).
void reset_orchestrator();

}  // namespace corvex::agents
