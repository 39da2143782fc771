// Checks run before a device key signs: the person's team message rebuilt
// and compared byte for byte with what the companion prepared, the id
// validators, and the statement rules of task proposals and the turn-on of
// task pickup. Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::chat_key {

inline constexpr std::string_view kNotYourMessage =
    "Corvex asked this computer to sign something other than your message, so nothing was signed and nothing was sent.";

// The person's team message as handed to the check: the kind word ("post",
// "dm" or "bus") and its fields, "client_msg_id" already filled in.
struct PersonPublish {
    std::string kind;
    Json fields;
};

// 8-4-4-4-12, lowercase hex.
bool is_uuid(std::string_view text);
// A lowercase UUID of version 4 and the RFC variant.
bool is_uuid_v4(std::string_view text);
// "msg_" and 16 lowercase hex digits.
bool is_msg_id(std::string_view text);
// 32 lowercase hex digits.
bool is_hex32(std::string_view text);

// This computer's instance id as a lowercase hyphenated UUID: from 32 hex
// digits (either case, optionally after "inst_") or a hyphenated UUID.
std::optional<std::string> canonical_instance(std::string_view id);

// The frame the companion should publish for `message`, or none when the
// message breaks a field rule.
std::optional<Json> person_frame(const PersonPublish& message, std::string_view instance_id);

// Accepts the signing input only when it is the chat signing prefix and the
// canonical text of the expected frame, byte for byte; else `kNotYourMessage`.
[[nodiscard]] Status check_publish(std::string_view signing_input, const PersonPublish& message,
                                   std::string_view instance_id);

// The rules of a turn-on statement of task pickup.
bool is_turn_on(const Json& statement);

// An optional proposal member against what the person typed: the trimmed
// text when the person typed something, else absent or null. `member` is
// null when absent.
bool same_optional(const Json* member, const std::optional<std::string>& typed);

// The member `name` is a string that is not blank after trimming.
bool task_proposal_checked(const Json& statement, std::string_view name);

}  // namespace corvex::chat_key
