// A stand-in for the running app's agent endpoint: JSON-RPC over HTTP on
// loopback with MCP sessions, a few tools, and a restart that forgets every
// session (as a restarted app does).
//
// Tools: "echo" answers its arguments as text; "boom" answers an error
// result; "picture" answers an image item; "secret" is refused with a
// JSON-RPC error. The listing also holds an entry without a name.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "support/script_server.hpp"

namespace corvex::test {

class FakeAgentApp {
public:
    explicit FakeAgentApp(std::string token = "0123456789abcdef0123456789abcdef");

    std::uint16_t port() const { return m_server->port(); }
    std::string path() const { return "/agent/" + m_token; }
    std::vector<HttpRequest> requests() const { return m_server->requests(); }

    // Writes `agent-endpoint.json` for this app into `folder`.
    void write_endpoint(const std::filesystem::path& folder) const;
    // Forgets every MCP session.
    void restart();

private:
    std::string answer(const HttpRequest& req);

    std::string m_token;
    std::mutex m_mutex;
    std::set<std::string> m_sessions;
    unsigned m_next_session = 0;
    std::unique_ptr<ScriptServer> m_server;
};

}  // namespace corvex::test
