// The front end's task commands: the shared and local lists (`cloud_tasks`,
// `local_tasks`), one shared task (`cloud_task_show`), proposals
// (`cloud_task_propose`, `local_task_propose`), the person's decisions
// (`task_act`), priority (`task_priority`), bringing local tasks into a vault
// (`task_bring`), what the companion offers for tasks (`task_caps`) and task
// pickup (`worker_state`, `worker_resume`). Thin: the arguments, the place
// where a command makes one, and the frame; the work and its sentences are
// the shared tasks'. Each command's failure form:
//   lists        {"ok": false, "error", "tasks": []} for a bad host or a lost work
//   show, bring  {"ok": false, "error"}
//   proposals    a rejection with the sentence
//   task_act     {"ok": false, "code": "failed", "error"} for a lost work
//   task_priority {"ok": false, "code": "unknown", "error": text + the advice}
//   task_caps    {"ok": false, "error"}
//   worker       {"ok": false, "code": "failed", "error"}
// `task_act` and `task_priority` hand the host on as text: the services
// resolve it and answer their own "invalid host".
#pragma once

#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::cloud_commands {

// What `task_priority` adds to a lost work's text.
inline constexpr std::string_view kLookAtTheTask = "; look at the task before setting it again.";

void register_task_commands(command::Registry& registry);

}  // namespace corvex::cloud_commands
