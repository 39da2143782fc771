// Reads of companion documents through its service, by document kind: the
// route of the kind is found in the capabilities, its request target formed
// (placeholder and query percent-encoded), one GET sent over the channel and
// the answer judged. Only a body whose `contract` is "local-read/1" is ever
// handed on as data. Every exchange is noted in the call record as
// "socket GET <kind>"; every exchange failure forgets the cached channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "companion/instance_http.hpp"

namespace corvex::instance {

namespace fs = std::filesystem;

// An answer that carried a "local-read/1" document (or, for tool writes, the
// body of a tool-call answer).
struct Reply {
    std::string body;  // the body decoded as UTF-8, invalid sequences replaced
    bool ok = false;   // status 200 to 299
    // The document `answer` parsed from the body, kept so that callers do not
    // parse a large answer twice; none for replies made otherwise.
    std::optional<Json> doc{};
    // The trimmed body parsed (the kept document when there is one); none
    // when it does not parse. The rvalue form hands the kept document on.
    std::optional<Json> json() const&;
    std::optional<Json> json() &&;
    // The document follows from the body, so the body and status decide.
    bool operator==(const Reply& other) const { return body == other.body && ok == other.ok; }
};

// The outcome of one read.
struct RouteRead {
    // No channel, no route of that kind and method, or no target.
    struct Unavailable {
        bool operator==(const Unavailable&) const = default;
    };
    // Answered without a "local-read/1" document.
    struct Status {
        std::uint16_t status = 0;
        std::string text;  // the body's words on one line, cut to 160 characters and "…"
        bool operator==(const Status&) const = default;
    };
    // The exchange failed after its limit had passed.
    struct TimedOut {
        std::chrono::milliseconds limit;
        bool operator==(const TimedOut&) const = default;
    };
    // The connection failed, or the exchange failed before its limit.
    struct Failed {
        Fail fail;
        bool operator==(const Failed&) const = default;
    };

    std::variant<Reply, Unavailable, Status, TimedOut, Failed> outcome;

    // The Reply, or none for every other outcome.
    std::optional<Reply> reply() const&;
    std::optional<Reply> reply() &&;
};

// Query parameters, in the caller's order.
using Params = std::vector<std::pair<std::string, std::string>>;

// The limit callers use for reads and posts.
inline constexpr std::chrono::milliseconds kReadLimit{25'000};

// The first element of the capabilities' `routes` whose `kind` equals `kind`
// (bytes) and whose `method` is a string equal to `method` ignoring ASCII
// case; none when `routes` is missing or not an array or nothing matches.
std::optional<Json> route(const Json& caps, std::string_view kind, std::string_view method);

// `route(caps, kind, "GET")` of `channel_with(Wait::No)`; none without a
// channel.
std::optional<Json> get_route(std::string_view kind);

// The request target of a route: its `path` with the first "{...}" replaced
// by the encoded path value, and "?key=value&..." for each given parameter
// whose key the route's `params` accept and whose value does not begin with
// "--" (when at least two bytes long). None when the path is not a string,
// a "{" has no "}", a placeholder has no value, a value has no placeholder,
// or the route is marked `project` and no non-empty `project_root` was given
// (waived by `all` = "true" when the route accepts "all").
std::optional<std::string> target(const Json& route, const std::optional<std::string>& path_value,
                                  const Params& params);

// Percent-encoding of every byte outside the unreserved set of RFC 3986
// (letters, digits, "-", ".", "_", "~"), with upper-case hex digits.
std::string enc(std::string_view text);

// The Reply of an answer: only when the trimmed body parses as JSON whose
// `contract` is the string "local-read/1"; ok for statuses 200 to 299.
std::optional<Reply> answer(std::uint16_t status, std::string_view body);

// The body's words joined by single spaces, cut to 160 characters and "…".
std::string short_text(std::string_view body);

// One GET of `target` and its classification (see RouteRead).
RouteRead read_within(const fs::path& socket, std::string_view target, std::string_view kind,
                      std::chrono::milliseconds limit);

// The main read: the channel (`Wait::No`), the GET route of `kind`, its
// target, then `read_within`. Unavailable without any exchange or record when
// one of those is missing.
RouteRead read_route_within(std::string_view kind, const std::optional<std::string>& path_value,
                            const Params& params, std::chrono::milliseconds limit);

// `read_route_within` with 25 s, reduced to its Reply.
std::optional<Reply> get(std::string_view kind, const std::optional<std::string>& path_value, const Params& params);

// Like `get`, but only when the service listens now (`channel_now`): never
// starts it.
std::optional<Reply> get_now(std::string_view kind, const std::optional<std::string>& path_value,
                             const Params& params);

}  // namespace corvex::instance
