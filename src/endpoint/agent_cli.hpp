// The "tools" and "call" sub-programs: the running app's tools without an MCP
// client. Each run is one short MCP session with the agent endpoint:
// `initialize`, `notifications/initialized`, then one `tools/list` or
// `tools/call`.
//
// Exit codes: 0 success; 1 the app is not running, the session or request
// failed, or the tool's result is marked as an error; 2 a usage error, an
// invalid tool name or invalid arguments (found before the app is asked).
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "endpoint/agent.hpp"
#include "endpoint/agent_help.hpp"
#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::agent_cli {

// The parsed command.
struct Cmd {
    enum class Kind { Tools, Call };
    Kind kind = Kind::Tools;
    std::string tool;                     // for Call
    std::optional<std::string> arguments; // for Call: the arguments text when given
};

// One endpoint, one MCP session, request ids from 0.
class Client {
public:
    explicit Client(agent::Endpoint endpoint) : m_endpoint(std::move(endpoint)) {}

    // One JSON-RPC request; its "result" (null when missing), or the error's
    // "message" ("the app refused it" when it has none), or "the app gave no
    // answer to " + method when the body is no JSON.
    [[nodiscard]] Result<Json> rpc(std::string_view method, Json params);
    // One message through the connection; "not running" becomes the sentence
    // for the person.
    [[nodiscard]] Result<std::string> send(const Json& message);

private:
    agent::Endpoint m_endpoint;
    agent::Conn m_conn;
    std::int64_t m_next_id = 0;
};

struct Streams {
    std::FILE* in = stdin;
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    // Who may call a listed tool, for "tools"; empty: the app's rights.
    agent_help::Authorize authorize = {};
};

// The usage text (three lines, no final line break).
extern const std::string_view kUsage;

// `args` starts with "tools" or "call". Returns the exit code.
int run(const std::vector<std::string>& args, Streams streams);

// The sub-program on the process's own streams.
int main(const std::vector<std::string>& args);

// A tool name as a quoted literal: double quotes, a backslash before double
// quotes and backslashes, escapes such as \n, \t or \u{1b} for control characters.
std::string quoted(std::string_view text);

// Writes the message, without its control characters other than line feed
// and tab, and a line break to `err`, ignoring write errors.
void fail_line(std::FILE* err, std::string_view message);

}  // namespace corvex::agent_cli
