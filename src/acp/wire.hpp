// The protocol's wire: one JSON-RPC 2.0 message per line in both directions.
//
// Everything here works without a connection, so that the reader can be fed
// any bytes (tests, the fuzz target, the benchmark): splitting the agent's
// output into lines, sorting a line into an answer, a notification or a
// request of the agent, and wording an error answer so that sign-in, billing
// and rate-limit refusals are recognised downstream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::acp {

// The longest line kept. A longer one (far beyond any message the protocol
// carries: a 16 MiB file written through the agent is at most six times that
// once escaped) is dropped as it arrives, without holding it in memory.
inline constexpr std::size_t kMaxLineBytes = std::size_t{128} << 20;

// Cuts a byte stream into lines at byte 10. Lines may be of any length up
// to the limit; the last line of a stream needs no line feed.
class LineSplitter {
public:
    using OnLine = std::function<void(std::string_view line)>;

    explicit LineSplitter(std::size_t max_line = kMaxLineBytes) : m_max(max_line) {}

    // Calls `on_line` for each line completed by `bytes` (without its line feed).
    void feed(std::string_view bytes, const OnLine& on_line);
    // The end of the stream: the unterminated rest, if any, is a last line.
    void finish(const OnLine& on_line);

private:
    std::string m_line;
    std::size_t m_max;
    bool m_skipping = false;  // the current line went over the limit
};

// The value at a JSON pointer ("/a/0/b~1c"), or nullptr when any step is
// missing or of the wrong kind. Never throws.
const Json* find_pointer(const Json& value, std::string_view pointer);
// The text at a JSON pointer, or nullptr when it is missing or not a string.
const std::string* find_text(const Json& value, std::string_view pointer);

// A message of the agent, sorted.
struct AnswerMsg {
    std::uint64_t id = 0;
    Json message;  // the answer object: its id, result and error
};
struct NotificationMsg {
    std::string method;
    Json params;  // null when absent
};
struct RequestMsg {
    Json id;  // as received: a number, a string, anything but null
    std::string method;
    Json params;  // null when absent
};
// monostate: nothing to act on (blank, not JSON, not an object, an answer
// whose id is not a non-negative integer).
using Incoming = std::variant<std::monostate, AnswerMsg, NotificationMsg, RequestMsg>;

// One line of the agent's output: decoded as UTF-8 with invalid sequences
// replaced, trimmed, parsed through the program's JSON entry point and
// sorted. `method` counts only when it is a string, `id` only when present
// and not null.
Incoming read_message(std::string_view line);

// What an answer carries: its `result` (null when missing), or, when it has
// an `error` member of any value, the error's text (`error_text`).
std::expected<Json, std::string> answer_outcome(Json& message);

// The text of an error answer's `error` value for the person: the message
// (or "error"), ": " and the details when there are some; prefixed with
// "authentication_failed: " or "billing_error: " when the error's data marks
// a sign-in or billing refusal the text does not already name, or with
// "Rate limit: " for a rate limit the text does not already name.
std::string error_text(const Json& error);

// An error answer to a request of the agent.
struct RpcError {
    std::int64_t code = 0;
    std::string message;
};
using Outcome = std::expected<Json, RpcError>;

// The JSON-RPC request this client sends: jsonrpc, id, method, params.
Json request_message(std::uint64_t id, std::string_view method, Json params);
// The answer to a request of the agent: jsonrpc, id, then result or error
// {code, message}.
Json reply_message(const Json& id, Outcome outcome);

}  // namespace corvex::acp
