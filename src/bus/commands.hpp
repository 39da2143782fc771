// The front-end commands of the agent bus: `bus_snapshot`, `bus_post`,
// `bus_host_snapshot`, `bus_cloud_post`, `bus_cloud_send_signed` and
// `attach_check`.
#pragma once

#include <string_view>

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::bus {

// Something is left after Unicode white space is trimmed, and the untrimmed
// text is at most 65,536 bytes.
bool message_ok(std::string_view message);

inline constexpr std::string_view kBadMessage = "The message is empty or too long.";

void register_commands(command::Registry& registry);

}  // namespace corvex::bus
