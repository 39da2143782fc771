// A loopback HTTP/1.1 server for tests, answering each connection with what
// a script function returns (raw response bytes, so malformed answers can be
// sent on purpose). It records every request it read.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace corvex::test {

struct HttpRequest {
    std::string head;  // request line and header lines, as received
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The first header of that name (case-insensitive).
    std::optional<std::string> header(const std::string& name) const;
};

class ScriptServer {
public:
    using Script = std::function<std::string(const HttpRequest&)>;

    explicit ScriptServer(Script script);
    ~ScriptServer();
    ScriptServer(const ScriptServer&) = delete;
    ScriptServer& operator=(const ScriptServer&) = delete;

    std::uint16_t port() const { return m_port; }
    std::vector<HttpRequest> requests() const;

    // A whole response with Content-Length and Connection: close.
    static std::string response(int status, const std::string& body,
                                const std::vector<std::pair<std::string, std::string>>& headers = {});

private:
    void serve();

    Script m_script;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    std::uint16_t m_port = 0;
    mutable std::mutex m_mutex;
    std::vector<HttpRequest> m_requests;
    std::thread m_thread;
};

}  // namespace corvex::test
