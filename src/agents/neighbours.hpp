// What the agent runtime asks of other parts of the app: the model catalogue
// and the data folder; and the shape of the gateway attachment, model access
// and the protocol client's role guards, which the commands above pass in.
// The rules and parts a driven start and a stop use (role guard,
// product-model refusal, team rules, attachment, model access, the
// Orchestrator's link) are not here: the command that makes the start or the
// stop passes them in (agent_start.hpp, orchestrator_link.hpp).
//
// The model catalogue is held in a wiring slot of this folder, filled once at
// start-up by app/'s wiring (`app::install_agent_links`); until then its
// stand-in lists no model.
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

// The wiring slot of the model catalogue; a reader calls `get()`, the stand-in
// is the one described above.
extern Slot<std::shared_ptr<ModelCatalog>> g_models;

struct Neighbours {
    std::shared_ptr<ModelCatalog> models = {};
    // The app's data folder (the folder of roles.json, read by the role
    // catalogue on every look-up). Not wiring: the platform's folder, which a
    // test may move (`set_neighbours`).
    std::function<Result<std::filesystem::path>()> data_dir = {};
};

// What the slot and the data folder hold now, the stand-in while unfilled.
Neighbours neighbours();

// The stand-in of the protocol client, for a caller given none.
std::shared_ptr<AcpLink> stand_in_acp();

// For tests that wire a part of their own: fills the slot or sets the folder
// of each member given; empty members leave theirs as they are. The app fills
// the slot in its wiring only.
void set_neighbours(Neighbours parts);

}  // namespace corvex::agents
