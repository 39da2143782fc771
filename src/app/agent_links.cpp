/*
 * Hands the model catalogue to `agents` and the team rules lookup to `session_start`; the lookup
 * is passed as a function and not called here.
 */
#include "app/agent_links.hpp"

#include <memory>

#include "agents/catalog.hpp"
#include "agents/models_catalog.hpp"
#include "agents/neighbours.hpp"
#include "decisions/rules.hpp"
#include "session_start/claude_start.hpp"

namespace corvex::app {

void install_agent_links() {
    agents::g_models.fill(models_catalog::catalog());
    session_start::set_team_rules(decisions::team_decisions_for);
}

}  // namespace corvex::app
