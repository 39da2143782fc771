/*
 * Asks for the "session.stats" document through the context module's shared session read.
 */
#include "session_data/session_metrics.hpp"

#include "gateway/context.hpp"

namespace corvex::session_metrics {

Json stats(std::string_view id) { return context::session_read(id, "session.stats", "session stats"); }

}  // namespace corvex::session_metrics
