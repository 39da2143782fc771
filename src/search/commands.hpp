// The front end's `search_run`: raises the search mark before the work is
// queued, then runs the search on the task pool (always this computer).
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::search {

void register_commands(command::Registry& registry);

}  // namespace corvex::search
