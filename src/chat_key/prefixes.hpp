// The fixed texts that begin every input a device key signs. The companion
// and the team's cloud build and verify the same bytes, so these never change
// once published; a new form gets a new text. Each ends in a line feed so the
// JSON that follows can never run into it.
#pragma once

#include <string_view>

namespace corvex::chat_key {

// What the key signs for the person (team messages, task proposals, the
// turn-on of task pickup).
inline constexpr std::string_view kChatSignPrefix = "corvex.signed.person_publish.v1\n";
inline constexpr std::string_view kTaskProposeSignPrefix = "corvex.signed.task_propose_person.v1\n";
inline constexpr std::string_view kOptinSignPrefix = "corvex.signed.optin.v1\n";

// What ties the key to this computer's instance key.
inline constexpr std::string_view kChatBindPrefix = "corvex.key-bind.person_publish\n";
inline constexpr std::string_view kTaskProposeBindPrefix = "corvex.key-bind.task_propose_person.v1\n";
inline constexpr std::string_view kOptinBindPrefix = "corvex.key-bind.worker_optin.v1\n";

static_assert(kChatSignPrefix.size() == 32 && kTaskProposeSignPrefix.size() == 37 && kOptinSignPrefix.size() == 23);
static_assert(kChatBindPrefix.size() == 31 && kTaskProposeBindPrefix.size() == 39 && kOptinBindPrefix.size() == 32);

}  // namespace corvex::chat_key
