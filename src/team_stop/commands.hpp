// The team stop's front-end commands. Each layer is called on its own:
// `team_stop_local` (the stop on this computer, synchronous),
// `team_stop_freeze` and `team_stop_thaw` (this computer first, then the
// hosts named; a local failure rejects before any host is asked),
// `team_stop_cloud`, `team_stop_cloud_release` and `team_stop_live` (the
// cloud-wide stop through the companion). Host fan-outs and companion runs
// go to the task pool, one task per command.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::team_stop {

void register_commands(command::Registry& registry);

}  // namespace corvex::team_stop
