// Cloud computers of the person's team: their list with the writes the
// service offers, the checked write request (create, start or stop) and the
// reading of the companion's acknowledgement. Everything goes through the
// companion's local service, never its command line. Every outcome is a JSON
// object with "ok"; a write whose outcome is unknown is reported with "sent"
// true and never repeated by the app.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::computers {

inline constexpr std::string_view kListKind = "cloud.computers";
inline constexpr std::string_view kListPath = "/v1/local/cloud/computers";
inline constexpr std::size_t kMaxListed = 64;
inline constexpr std::string_view kAckKind = "cloud.computer.ack";
inline constexpr std::string_view kCreatePath = "/v1/local/cloud/computers";
inline constexpr std::string_view kStartPath = "/v1/local/cloud/computers/{id}/start";
inline constexpr std::string_view kStopPath = "/v1/local/cloud/computers/{id}/stop";

// True when the capabilities' `routes` list one of exactly this kind and
// path whose method equals `method` ignoring ASCII case.
bool listed(const Json& caps, std::string_view kind, std::string_view path, std::string_view method);

// {"create", "start", "stop"}: whether the service lists each write route.
Json verbs(const Json& caps);

// {"ok": true, "offered": false, "computers": []}.
Json not_offered();

// One computer as the front end gets it: {id, name, state, role?,
// stop_reason?, scope?, price?, balance?}; none for an entry that is no
// object or lacks a string id, name or state.
std::optional<Json> entry(const Json& given);

// The list answer for a list document that was read (its refusal, another
// kind, or up to 64 computers), "verbs" last.
Json list_answer(std::string_view body, const Json& caps);

// The list of the team's computers with the writes on offer: "no_service",
// not offered, "no_answer", or `list_answer` of the service's reply. Takes
// the service channel without waiting for another look-up (which may start
// the service). Blocks: run it on the pool.
Json list();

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
