// The logbook's two reads on the command frame: `logbook_query` (events
// through a filter, from the logbook beside the workspace file) and
// `logbook_memory` (the Orchestrator's memory view of its folder). Thin: the
// arguments into the read's inputs, the read as one blocking task, its
// document unchanged; a failed task rejects with its text.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::cloud_commands {

void register_logbook_commands(command::Registry& registry);

}  // namespace corvex::cloud_commands
