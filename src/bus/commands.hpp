// The front-end commands of the agent bus: `bus_snapshot`, `bus_post`,
// `bus_host_snapshot`, `bus_cloud_post`, `bus_cloud_send_signed` and
// `attach_check`.
#pragma once

#include <string_view>

#include "bus/signer.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::bus {

// Something is left after Unicode white space is trimmed, and the untrimmed
// text is at most 65,536 bytes.
bool message_ok(std::string_view message);

inline constexpr std::string_view kBadMessage = "The message is empty or too long.";

// `signer` signs what `bus_cloud_send_signed` sends; without one it is refused.
void register_commands(command::Registry& registry, Signer signer);

}  // namespace corvex::bus
