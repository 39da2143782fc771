// The front-end commands of the session data services.
#pragma once

#include "session_data/handover.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::session_data {

// Registers `session_tool_results`, `session_tool_result`, `open_url`,
// `handover_git`, `handover_save`, `session_metrics`, `cv_session` and
// `cv_handoff`. `reads`: the turn review's snapshot reads the hand-over takes.
void register_commands(command::Registry& registry, handover::Snapshots reads = {});

}  // namespace corvex::session_data
