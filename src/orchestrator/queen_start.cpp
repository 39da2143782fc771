#include "orchestrator/queen_start.hpp"

#include "acp/seams.hpp"
#include "logbook/logbook.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator/endpoint.hpp"
#include "orchestrator/lead.hpp"
#include "orchestrator/queen.hpp"
#include "orchestrator/queen_agent.hpp"

namespace corvex::queen {

void start(const std::filesystem::path& data_dir) {
    caller::init(data_dir, logbook::dir(data_dir));
    lead::init(data_dir, caller::log_refusal);
    install_askers();
    acp::Seams seams;
    seams.revoke_root = [](const std::string& session, std::uint32_t pid) { caller::revoke_root(session, pid); };
    acp::set_seams(std::move(seams));
    queen_agent::install_guards();
    queen_agent::install_relay();
    install_routes();
}

}  // namespace corvex::queen
