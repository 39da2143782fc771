// The front end's cloud commands: `cloud_status` (the status card of a
// folder here or on a host; a failure document), `cloud_vault_proof`
// (records the folder's vault proof; false for every failure),
// `queen_vault_state` (the Orchestrator folder's vault state; a lost work
// rejects), `pipelines_poll` (a project's open requests; {"ok": false,
// "reason"} for a failed work), the run, task and workspace commands of this
// folder (run_commands, task_commands, ws_info), and the commands the cloud
// link's modules register themselves (`cloud_sign_out`,
// `cloud_metrics_upload`, `cloud_sync_state`). Thin: the arguments, the
// place and the frame; the work is the cloud link's.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::cloud_commands {

void register_commands(command::Registry& registry);

}  // namespace corvex::cloud_commands
