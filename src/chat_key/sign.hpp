// Logbook entries written after a device key signed (the signers themselves
// are the key types' members in keys.hpp).
#pragma once

#include <cstdint>
#include <string_view>

namespace corvex::chat_key {

inline constexpr std::string_view kUnreadableToSign =
    "Corvex sent a message to sign that is not readable. Nothing was sent.";
inline constexpr std::string_view kNotYourProposal =
    "Corvex Code was asked to sign a task proposal that is not the one you wrote, so nothing was signed and the task "
    "was not proposed.";
inline constexpr std::string_view kNotOurTurnOn =
    "Corvex Code was asked to sign a turn-on of task pickup it did not build, so nothing was signed and task pickup "
    "was not turned on.";

void log_task_propose_signed(std::string_view key_id);
void log_optin_signed(std::string_view key_id, std::int64_t count);

}  // namespace corvex::chat_key
