// The client side of the app's agent endpoint: the agent token, the endpoint
// file, finding the endpoint, one HTTP/1.1 exchange per JSON-RPC message over
// loopback TCP, the MCP session kept across messages, and the "mcp" bridge
// from standard input and output to the running app.
//
// The server side (the hook receiver's route and the Orchestrator's MCP
// server) lives elsewhere; this module relies only on its contract: an exact
// path, 200 with a JSON body, 202 with an empty body, 404 with a JSON-RPC
// error for a session it does not know, and a hexadecimal `Mcp-Session-Id` on
// the answer to `initialize`.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace corvex::agent {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Where a client sends its messages.
struct Endpoint {
    std::string path;  // the request target, starting with "/"
    std::uint16_t port = 0;
    Headers headers;   // sent with every request, in order
};

// One HTTP answer.
struct Reply {
    std::string status;                  // e.g. "200"; empty when the head has no second word
    std::string body;                    // de-chunked when the answer was chunked
    std::optional<std::string> session;  // `Mcp-Session-Id`, only when non-empty hexadecimal
};

// The agent token of this installation, kept in `agent-token` in `folder`.
// A file holding at least 32 hexadecimal characters (after trimming) is used
// as it is; a missing, unreadable or malformed one is replaced by a new token
// of 32 lowercase hexadecimal characters from the kernel's random source. The
// file is written whole (temporary sibling and rename) with mode 0600. A
// missing `folder` is created with mode 0700.
[[nodiscard]] Result<std::string> token(const std::filesystem::path& folder);

// Writes `agent-endpoint.json` into `folder`: {"port":…,"path":"/agent/"+token,
// "pid":…} in compact form, whole and with mode 0600 (its path carries the token).
[[nodiscard]] Status write_endpoint(const std::filesystem::path& folder, std::uint16_t port,
                                    std::string_view token);

// Without a configuration file: the endpoint of `agent-endpoint.json` in
// `data_folder`, with `X-Cloud-Lead` when the Lead token is set in the
// environment. None when the file is missing, unreadable or not JSON.
std::optional<Endpoint> endpoint_in(const std::filesystem::path& data_folder);

// From an MCP client configuration file: the "cloud" server's URL (only
// "http://127.0.0.1:<port>/…") and its well-formed string headers. None when
// the file or the URL is unusable.
std::optional<Endpoint> endpoint_from_config(const std::filesystem::path& config);

// With a path, `endpoint_from_config`; without, `endpoint_in` of the app's
// data folder. None means that the app cannot be reached.
std::optional<Endpoint> endpoint(const std::optional<std::filesystem::path>& config);

struct SendOptions {
    // The longest wait for the answer's next bytes.
    std::chrono::milliseconds read_limit = std::chrono::seconds(660);
    // The longest wait for the whole answer: a server that sends a byte now
    // and then must not hold the client for ever.
    std::chrono::milliseconds deadline = std::chrono::seconds(720);
    // The most bytes an answer (head and body) may have.
    std::size_t max_bytes = 64u << 20;
};

inline constexpr std::string_view kTooSlowSentence = "The app took too long to answer.";
inline constexpr std::string_view kTooLargeSentence = "The app's answer was too large.";

// One HTTP/1.1 POST of `body` to 127.0.0.1:`port` on a fresh connection,
// read to the end of the stream. Errors (as the message): "not running" when
// nothing accepts the connection; an I/O error's own text for write and read
// failures; "The app took too long to answer." when the read limit or the
// deadline passes; "The app's answer was too large." past `max_bytes`;
// "stream did not contain valid UTF-8"; "bad response" without a blank line
// after the head; "bad chunk", "bad chunk size", "short chunk" or "bad chunk
// end" for a broken chunked body.
[[nodiscard]] Result<Reply> send(std::uint16_t port, std::string_view path, const Headers& headers,
                                 std::string_view body, SendOptions options = {});

// Reads a whole raw answer (head, blank line, body) into a Reply.
[[nodiscard]] Result<Reply> parse_reply(std::string_view raw);

// Decodes a chunked body; errors as for `send`.
[[nodiscard]] Result<std::string> dechunk(std::string_view raw);

// The state a client holds across messages; owned by one client.
struct Conn {
    std::optional<std::string> session;  // from the last `initialize`
    std::optional<std::string> init;      // the last `initialize` text as sent

    // The endpoint's headers, then `Mcp-Session-Id` when a session is held
    // and the request is not an `initialize`.
    static Headers with_token(const Headers& headers, const Conn& conn, bool is_initialize);

    // Sends one JSON-RPC message (request, notification or batch, as text)
    // and returns the body to pass on; "" when there is nothing to answer.
    // After a 404 for a non-`initialize` message the stored `initialize` is
    // sent again once with the id "cloud-reinit" and the message repeated.
    // Errors: those of `send`; "the app answered HTTP " + status for a status
    // other than 200, 202 and 404.
    // The same exchange, giving the last answer whole (status and body).
    [[nodiscard]] static Result<Reply> exchange_reply(Conn& conn, std::uint16_t port, std::string_view path,
                                                      const Headers& headers, std::string_view message,
                                                      SendOptions options = {});
    [[nodiscard]] static Result<std::string> exchange(Conn& conn, std::uint16_t port,
                                                      std::string_view path, const Headers& headers,
                                                      std::string_view message,
                                                      SendOptions options = {});
};

// The sentence the person reads when a sub-program cannot reach the app.
inline constexpr std::string_view kNotRunningSentence =
    "Corvex Code is not running. Open it, then try again.";

// The longest line the bridge forwards: the app reads no more of a message.
inline constexpr std::size_t kBridgeLineMax = 4u << 20;
inline constexpr std::string_view kLineTooLargeSentence =
    "The message is too large: Corvex Code takes at most 4 MiB in one line.";

// The "mcp" bridge over the given streams: one JSON-RPC message per input
// line, each answer written as one line and flushed. A longer line than
// `kBridgeLineMax` is not forwarded: it is read to its end without being held,
// and a request among such lines is answered with `kLineTooLargeSentence`.
// The app's JSON-RPC error for a message it cannot read (HTTP 400) is passed
// on. Ends at the end of the input, at a line that is not UTF-8, or when the
// output fails. Always 0.
int bridge(std::FILE* in, std::FILE* out, const std::optional<std::filesystem::path>& config);

// The configuration file named by the first "--config" that is followed by
// another argument, among all arguments (the program's name included).
std::optional<std::filesystem::path> config_argument(const std::vector<std::string>& args);

// The "mcp" sub-program on standard input and output, with the process's own
// arguments. Always 0.
int stdio_bridge();

}  // namespace corvex::agent
