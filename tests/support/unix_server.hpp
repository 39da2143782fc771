// A Unix-domain socket server for tests of local-service clients. Each
// connection's request (head and a sized body) is read and recorded, then the
// script's reply is played: raw bytes (so that malformed answers can be sent
// on purpose), after an optional delay, or no answer at all while the server
// lives. Connections are served one after another on one thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvex::test {

class UnixServer {
public:
    struct Reply {
        std::string bytes;                      // sent as they are, then the connection is closed
        std::chrono::milliseconds delay{0};     // before sending
        bool silent = false;                    // keep the connection open and send nothing
        std::chrono::milliseconds gap{0};       // when set, the bytes go one at a time with this pause
    };
    using Script = std::function<Reply(const std::string& request)>;

    UnixServer(std::filesystem::path socket, Script script);
    ~UnixServer();
    UnixServer(const UnixServer&) = delete;
    UnixServer& operator=(const UnixServer&) = delete;

    const std::filesystem::path& socket() const { return m_socket; }
    // The requests read so far, as received.
    std::vector<std::string> requests() const;

    // No answer at all while the server lives.
    static Reply silence();
    // A whole answer with Content-Length.
    static Reply sized(int status, const std::string& body);

private:
    void serve();

    std::filesystem::path m_socket;
    Script m_script;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    mutable std::mutex m_mutex;
    std::vector<std::string> m_requests;
    std::thread m_thread;
};

}  // namespace corvex::test
