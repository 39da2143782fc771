// Cloud computers of the person's team: the checked write request (create,
// start or stop) and the reading of the companion's acknowledgement. Every
// outcome is a JSON object with "ok"; a write whose outcome is unknown is
// reported with "sent" true and never repeated by the app.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::computers {

inline constexpr std::string_view kAckKind = "cloud.computer.ack";
inline constexpr std::string_view kCreatePath = "/v1/local/cloud/computers";
inline constexpr std::string_view kStartPath = "/v1/local/cloud/computers/{id}/start";
inline constexpr std::string_view kStopPath = "/v1/local/cloud/computers/{id}/stop";

// The fields of one `cloud_computer_write` call.
struct WriteFields {
    std::string action;
    std::optional<std::string> id;
    std::optional<std::string> name;
    std::optional<std::string> role;
    std::string request_id;
    bool yes = false;
};

// One checked write: the route's path template, the computer id for its
// placeholder (none for create) and the body {request_id, name?, role?, yes?}.
struct Write {
    std::string path;
    std::optional<std::string> id;
    Json body;
};

// The write, or the sentence of the first failed check: "The request id is
// not valid.", "The computer's id is not valid.", "Unknown role.", the name
// rule, or "Unknown action.".
std::variant<Write, std::string> write_of(const WriteFields& fields);

// 1 to 31 bytes of lower-case ASCII letters, digits and "-", starting with a
// letter or digit.
bool name_ok(std::string_view name);

// The billing terms {basis, usd_per_hour, free_hours_left, topup_usd,
// topup_state} of an optional source object.
Json terms(const Json* source);

// The answer to an answered write: the acknowledgement, a refusal (with
// "terms" when it has details), or the unreadable-answer object.
Json parse_ack(std::string_view body);

// The whole write task: checked, posted once to the service (started if
// needed; 25 s), and answered in every case. Blocks: run it on the pool.
Json write(const WriteFields& fields);

}  // namespace corvex::computers
