#include "app/agent_links.hpp"

#include <memory>

#include "access/tables.hpp"
#include "agents/catalog.hpp"
#include "agents/models_catalog.hpp"
#include "agents/neighbours.hpp"
#include "decisions/rules.hpp"
#include "orchestrator/queen.hpp"
#include "session_start/claude_start.hpp"

namespace corvex::app {

void install_agent_links() {
    agents::set_catalog_facts([](std::string_view agent_id) {
        access::CatalogFacts facts = access::catalog_facts(agent_id);
        return agents::CatalogFacts{
            .name = std::move(facts.name), .sign_in = std::move(facts.sign_in), .key_env = std::move(facts.key_env)};
    });
    agents::g_orchestrator.fill(queen::agents_link());
    agents::g_models.fill(models_catalog::catalog());
    session_start::set_team_rules(decisions::team_decisions_for);
}

}  // namespace corvex::app
