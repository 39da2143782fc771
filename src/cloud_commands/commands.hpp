// The front end's cloud commands: `cloud_status` (the status card of a
// folder here or on a host; a failure document) and `cloud_vault_proof`
// (records the folder's vault proof; false for every failure). Thin: the
// arguments, the place and the frame; the work is the cloud link's.
#pragma once

namespace corvex::app {
class Registry;
}

namespace corvex::cloud_commands {

void register_commands(app::Registry& registry);

}  // namespace corvex::cloud_commands
