// The front-end commands of the session data services.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::session_data {

// Registers `session_tool_results`, `session_tool_result`, `open_url`,
// `handover_git`, `handover_save`, `session_metrics`, `cv_session` and
// `cv_handoff`.
void register_commands(command::Registry& registry);

}  // namespace corvex::session_data
