// The agent's file reads and writes, carried out by the companion.
//
// The client never touches a file for an agent itself: each request runs the
// companion once ("cor-vex client <subcommand> ..."), so that its jail,
// policy and receipts apply. The companion's last JSON line is its answer; a
// refusal ("kind": "error") becomes the request's error with the code its
// error kind maps to. Without a companion that offers client calls every
// request is refused.
//
// A call is bounded: the companion gets the connection's client-call limit
// (120 s) to answer and at most `kMaxClientOutput` bytes of output; beyond
// either the call fails with -32603 (for a write: not confirmed).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acp/wire.hpp"
#include "base/json.hpp"
#include "platform/process.hpp"

namespace corvex::acp {

class Conn;

inline constexpr std::string_view kNoClientCalls =
    "Corvex: this host has no client calls (client-calls/1), so Corvex does not read, write or run anything for "
    "the agent. Update Corvex, then restart the session.";

// The largest file content a write hands to the companion (exactly this many
// bytes are accepted).
inline constexpr std::size_t kMaxWriteBytes = std::size_t{16} << 20;

// How much the companion may print for one file call.
inline constexpr std::uint64_t kMaxClientOutput = std::uint64_t{128} << 20;

// The nine words every client call begins with: "client", `subcommand`,
// "--json", "--session", the agent's session id (empty before the handshake),
// "--agent", the agent's catalogue id, "--project-root", the project root.
std::vector<std::string> client_args(Conn& conn, std::string_view subcommand);

// The JSON-RPC code of a companion error kind: "withheld", "forbidden",
// "no_project" -32000; "not_found" -32002; "invalid_argument", "too_large"
// -32602; anything else -32603.
std::int64_t code_of_kind(std::string_view kind);

// The companion's answer from its whole standard output and how it ended:
// the last line (from the end, each trimmed) that parses as JSON. No such
// line: -32603 "Corvex gave no answer". A refusal: its kind's code and
// "Corvex: " + its message (the code text without one). Any other answer
// with a failure status: -32603 "Corvex ended with <status> after its
// answer, so the call is not confirmed".
Outcome read_client_answer(std::string_view output, const process::ExitStatus& status);

// Runs one client call: the head, then `extra`, in the session's folder,
// standard error discarded, `input` (when given) on standard input.
Outcome client_call(Conn& conn, std::string_view subcommand, const std::vector<std::string>& extra,
                    std::optional<std::string> input = std::nullopt);

// None when the answer proves a write of `bytes` bytes to `path` ("kind"
// "client.fs_write", the same file by text or by canonical path, "bytes"
// equal); otherwise the sentence that says why not.
std::optional<std::string> write_proof(const Json& answer, const std::string& path, std::uint64_t bytes);

// The handlers of "fs/read_text_file" and "fs/write_text_file".
Outcome read_text_file(Conn& conn, const Json& params);
Outcome write_text_file(Conn& conn, const Json& params);

// The error of a write whose outcome is unknown: -32603 "Not confirmed: " +
// `sentence` + " The file may or may not be written.".
RpcError not_confirmed(std::string_view sentence);

}  // namespace corvex::acp
