// Writes to the companion's service and calls of its tools.
//
// Every post ends in one `Posted`: not offered (nothing was done), answered
// with a "local-read/1" document, or unconfirmed (it may have reached the
// companion; callers tell the person to look before trying again and never
// send it again themselves). Posts and tool writes wait for a look-up that
// another thread is running; tool calls (reads) do not. Nothing is retried.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "companion/instance_channel.hpp"
#include "companion/instance_http.hpp"
#include "companion/instance_routes.hpp"

namespace corvex::instance {

struct Posted {
    // No service, no route, no target, no connection, or 404/405 without a document.
    struct NotOffered {
        bool operator==(const NotOffered&) const = default;
    };
    // The service answered with a "local-read/1" document; `reply.ok` tells success.
    struct Answered {
        Reply reply;
        bool operator==(const Answered&) const = default;
    };
    // The request may have reached the service, but nothing confirms it.
    struct Unconfirmed {
        std::string sentence;
        bool operator==(const Unconfirmed&) const = default;
    };

    std::variant<NotOffered, Answered, Unconfirmed> outcome;
    bool operator==(const Posted&) const = default;
};

// The limit of tool calls.
inline constexpr std::chrono::milliseconds kToolLimit{60'000};

// "Corvex answered without a result, so the write is unconfirmed".
inline constexpr std::string_view kNoResultWrite = "Corvex answered without a result, so the write is unconfirmed";

// Posts `body` to the POST route of `kind`, its target formed with the one
// parameter `project_root` (the body's string member, else empty), with the
// extra headers; 25 s. Noted as "socket POST <kind>".
Posted post_with(std::string_view kind, const Json& body, const Headers& headers);
// The same within `limit` in place of 25 s.
Posted post_within(std::string_view kind, const Json& body, const Headers& headers, std::chrono::milliseconds limit);
Posted post(std::string_view kind, const Json& body);

// Posts to the first POST route whose kind and path equal the given ones, its
// placeholder filled with `path_value` and no query. Noted as
// "socket POST <path>".
Posted post_at(std::string_view kind, std::string_view path, const std::optional<std::string>& path_value,
               const Json& body);

// Posts to the literal `path` when a POST route of exactly that kind and path
// is listed. Noted as "socket POST <path>".
Posted post_path(std::string_view kind, std::string_view path, const Json& body);

// One POST "/v1/tools/call" with {name, arguments, projectRoot?} (60 s), on
// the channel taken with `wait`, else on the last cached socket. The route is
// not looked up. Noted as "socket POST tool <name>", ok for status 200.
Exchange tool_request(std::string_view name, const Json& arguments, const std::optional<std::string>& project_root,
                      Wait wait);

// What a tool call gives its caller.
struct ToolAnswer {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct Result {
        Json value;
        bool operator==(const Result&) const = default;
    };
    struct Refusal {
        std::string sentence;
        bool operator==(const Refusal&) const = default;
    };
    std::variant<None, Result, Refusal> outcome;
    bool operator==(const ToolAnswer&) const = default;
};

// Judges a tool-call answer: on 200 the `result` (refused when `isError` is
// true: its text, else "Corvex refused the call."; a missing or null result
// is refused with "Corvex answered without a result."); on other statuses the
// `error` member's text (a string as it is, else compact JSON), else none.
// A body that is not JSON gives none.
ToolAnswer tool_answer(std::uint16_t status, std::string_view body);

// A reading tool call (`Wait::No`); an exchange failure gives none.
ToolAnswer tool_call(std::string_view name, const Json& arguments, const std::optional<std::string>& project_root);

// The `text` strings of the value's `content` parts, joined by line feeds;
// empty when `content` is not an array.
std::string tool_text(const Json& value);

// A tool call that changes something (`Wait::Yes`), as a `Posted`.
Posted tool_write(std::string_view name, const Json& arguments, const std::optional<std::string>& project_root);

}  // namespace corvex::instance
