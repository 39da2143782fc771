// The front-end commands of the companion client: `cloud_computer_write`,
// `corvex_channel` and `corvex_watch`. Each runs on the blocking pool (the
// dispatcher makes them asynchronous) and answers in every case.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::companion {

void register_commands(command::Registry& registry);

}  // namespace corvex::companion
