// The front end's cloud-run commands: `cloud_run_caps`, `cloud_run_list`,
// `cloud_run_start`, `cloud_run_status`, `cloud_run_events`, `cloud_run_stop`
// and `cloud_run_fetch`. Thin: the arguments and the frame; the work and
// every answer are `cloud_runs`'s. A lost task answers {"ok": false, "error"}
// without a `code`.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::cloud_commands {

void register_run_commands(command::Registry& registry);

}  // namespace corvex::cloud_commands
