/*
 * Sets up the caller state first, then the Lead store, which gets the caller module's refusal
 * logger.
 */
#include "orchestrator/queen_start.hpp"

#include "logbook/logbook.hpp"
#include "orchestrator/caller.hpp"
#include "orchestrator/lead.hpp"
#include "orchestrator/queen.hpp"

namespace corvex::queen {

void start(const std::filesystem::path& data_dir) {
    caller::init(data_dir, logbook::dir(data_dir));
    lead::init(data_dir, caller::log_refusal);
}

}  // namespace corvex::queen
