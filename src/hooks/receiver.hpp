// The hook receiver: the app's loopback HTTP endpoint. Claude Code's hook
// commands post every hook event here (it becomes an "agent-event"); shell
// tool events also go to the turn review, file edits to the edit-overlap
// check; the same listener carries the Orchestrator's MCP server, its
// permission hook and the agent endpoint. Routes are whole request targets
// compared byte for byte with paths holding a token; the tokens are compared
// in constant time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hooks/http.hpp"
#include "overlap/overlap.hpp"

namespace corvex::command {
class Host;
}  // namespace corvex::command

namespace corvex::hooks {

inline constexpr std::uint16_t kPreferredPort = 47731;

// What the receiver hands to other parts of the app, given when it is made.
// Members left empty keep the defaults: the turn review's shell hook
// (`review::shell_hook_wanted`, `review::shell_hook`), the edit-overlap guard
// (`overlap::handle`, asking with `asker`), the Orchestrator's routes
// answered 503 until it serves them, the headless driver's registry for the
// driver flag, and no hook event naming a session taken (nothing can tell its
// process). The shell hands in the Orchestrator's routes and the hook
// events' origin check (`app::hook_links`); tests hand in their own.
struct Links {
    std::function<bool(const Json& event)> shell_hook_wanted = {};
    // Records the start or end of a shell tool call; the hook is answered after it returns.
    std::function<void(command::Host* host, const Json& event, bool from_host)> shell_hook = {};
    // Answers the request itself, on a thread of its own.
    std::function<void(command::Host* host, http::RequestPtr request, bool from_host)> overlap = {};
    std::function<void(command::Host* host, http::RequestPtr request, bool agent_path)> queen_serve = {};
    std::function<void(command::Host* host, http::RequestPtr request)> queen_permit = {};
    std::function<bool(const std::string& session)> driver_running = {};
    // The person's answer to an overlapping edit, asked by the default guard.
    overlap::Asker asker = {};
    // Whether a hook event naming `session` was posted by that session's own
    // processes; the filler logs what it refuses.
    std::function<bool(const http::Request& request, const std::string& session, const Json& event)> hook_origin = {};
};

// The turn review's rule: a PreToolUse, PostToolUse, PermissionDenied or
// PostToolUseFailure event of a shell tool (the last "__" part of its
// "tool_name" is Bash, shell, execute, ctx_shell or ctx_execute) with
// non-empty "ws_session" and "cwd" strings.
bool shell_hook_rule(const Json& event);

// The nine routes and what they lead to.
class Routes {
public:
    Routes(command::Host* host, std::string hook_token, std::string agent_token, std::string remote_token,
           Links links = {});
    // Answers or hands on one request; called in arrival order.
    void handle(http::RequestPtr request) const;
    // Whether `target` is one of the routes (the ping or a route with its token).
    bool known(std::string_view target) const;
    // Whether `target` is the MCP endpoint ("/mcp/" or "/agent/" with its token).
    bool mcp(std::string_view target) const;

private:
    enum class Kind { Ping, Mcp, Agent, Permit, Overlap, Hook };
    struct Route {
        std::string path;
        Kind kind;
        bool remote;  // came with the remote token
    };
    void hook(http::RequestPtr request, bool from_host) const;
    const Route* route_of(std::string_view target) const;

    command::Host* m_host;
    Links m_links;
    std::vector<Route> m_routes;
};

// The wait before the next bind after a listener failed: the base delay
// after a period that served a request, else twice the current, at most 30 s.
std::chrono::milliseconds next_delay(std::chrono::milliseconds current, std::chrono::milliseconds base, bool served);

// Serves for ever: keeps a listener on 127.0.0.1:`port` (binding again after
// a failure, with the waits of `next_delay`) and hands each request to
// `handler`, one at a time in arrival order. `sleep` waits (tests pass their own).
[[noreturn]] void serve_supervised(std::optional<http::Listener> listener, std::uint16_t port,
                                   std::chrono::milliseconds base, const std::function<void(http::RequestPtr)>& handler,
                                   const http::Limits& limits,
                                   const std::function<void(std::chrono::milliseconds)>& sleep);

struct Started {
    std::string hook_token;
    std::uint16_t port = 0;
};

// Makes the hook token, binds 127.0.0.1:`preferred` (else a free port) and
// starts the "hook-receiver" thread, whose routes lead to `links`. Errors:
// the second bind's or the thread's text.
[[nodiscard]] Result<Started> start(command::Host* host, const std::string& agent_token, Links links,
                                    std::uint16_t preferred = kPreferredPort, http::Limits limits = {});

// Compares two texts in time that depends only on their lengths.
bool same_secret(std::string_view a, std::string_view b);

}  // namespace corvex::hooks
