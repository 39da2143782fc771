// The attach report of an Agent Client Protocol session: the companion
// reaches such an agent only through the MCP server handed over in
// "session/new", its client calls and the model proxy; the agent's own hooks
// live in its own configuration, which the app does not change.
#pragma once

#include <optional>
#include <string>

#include "attach/plan.hpp"
#include "attach/report.hpp"

namespace corvex::attach {

Report acp_report(const std::string& agent, const std::string& session, bool takes_mcp, bool present,
                  const std::optional<Access>& access, bool client_calls);

void acp_hooks(Report& report, const std::string& name, const std::string& hook_kind,
               const std::optional<std::string>& setup_key, const std::optional<std::string>& state);

}  // namespace corvex::attach
