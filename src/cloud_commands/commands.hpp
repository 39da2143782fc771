// The front end's cloud commands: `cloud_status` (the status card of a
// folder here or on a host; a failure document) and `cloud_vault_proof`
// (records the folder's vault proof; false for every failure), `pipelines_poll`
// (a project's open requests; {"ok": false, "reason"} for a failed work), and the
// commands the cloud link's modules register themselves (`cloud_sign_out`,
// `cloud_metrics_upload`, `cloud_sync_state`). Thin: the arguments, the
// place and the frame; the work is the cloud link's.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::cloud_commands {

void register_commands(app::Registry& registry);

}  // namespace corvex::cloud_commands
