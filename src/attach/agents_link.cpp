/*
 * Adapts this folder's functions to the interface the agent runtime calls. Most methods only
 * forward; the work done here is turning JSON into `Report` and `Access` values and back, since
 * reports cross the interface as JSON. The methods share their names with the free functions, so
 * the calls must stay qualified with `attach::`: a bare `prepare()` inside the class would call
 * itself.
 */
#include "attach/agents_link.hpp"

#include <nlohmann/json.hpp>

#include "attach/acp_report.hpp"
#include "attach/binary.hpp"
#include "attach/caps.hpp"
#include "attach/registers.hpp"
#include "attach/session.hpp"

namespace corvex::attach {

namespace fs = std::filesystem;

namespace {

// Anything but an object means no mapped key. Within an object, a missing or wrongly typed member
// keeps the default of `Access`, so even {} yields a value and selects one of the mapped-key
// texts.
std::optional<Access> link_access_of(const Json& access) {
    if (!access.is_object()) return std::nullopt;
    Access out;
    if (auto p = access.find("provider"); p != access.end() && p->is_string()) out.provider = p->get<std::string>();
    if (auto v = access.find("via_proxy"); v != access.end() && v->is_boolean()) out.via_proxy = v->get<bool>();
    return out;
}

// A report that has no JSON form becomes JSON null.
Json link_report_json(const Report& report) { return report.to_json().value_or(Json(nullptr)); }

}  // namespace

void AgentsLink::prepare() { attach::prepare(); }

agents::EnvPairs AgentsLink::session_env(const std::string& session) { return attach::session_env(session); }

agents::EnvPairs AgentsLink::prepare_spawn(const std::string& folder, const std::optional<std::string>& role,
                                           bool orchestrator) {
    return attach::prepare_spawn(folder, role, orchestrator).env;
}

std::optional<fs::path> AgentsLink::binary() { return attach::binary(); }

Json AgentsLink::acp_report(const std::string& agent, const std::string& session, bool mcp, bool installed,
                            const Json& access, bool client_calls) {
    return link_report_json(attach::acp_report(agent, session, mcp, installed, link_access_of(access), client_calls));
}

Json AgentsLink::acp_hooks(Json report, const std::string& name, const std::string& agent_hooks,
                           const std::optional<std::string>& setup_key, const std::optional<std::string>& hooks_state) {
    auto read = Report::from_json(report);
    // A report that cannot be read is handed back unchanged, without the hook rows being touched.
    if (!read) return report;
    attach::acp_hooks(*read, name, agent_hooks, setup_key, hooks_state);
    return link_report_json(*read);
}

void AgentsLink::record(const std::string& session, Json report) {
    // An unreadable report is dropped, and nothing is recorded for the session.
    if (auto read = Report::from_json(report)) attach::record(session, std::move(*read));
}

std::uint64_t AgentsLink::start_ticket(const std::string& session) { return attach::start_ticket(session); }

bool AgentsLink::ticket_current(const std::string& session, std::uint64_t ticket) {
    return attach::ticket_current(session, ticket);
}

void AgentsLink::cancel_start(const std::string& session) { attach::cancel_start(session); }

}  // namespace corvex::attach
