// Inputs of a careless or hostile outside world, shared by the tests that
// check that no payload, state file or answer can crash, hang or exhaust us.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

namespace corvex::test {

// `depth` arrays inside each other around the number 1.
std::string nested_arrays(std::size_t depth);
// `depth` objects inside each other ({"a":{"a":...1}}).
std::string nested_objects(std::size_t depth);
// An object whose first member is 60,000 nested arrays and whose second
// member follows them: the shape that once overflowed the stack (about 120 KB).
std::string deep_then_key();

// A named pipe at `path` that nobody writes to: opening it for reading
// without O_NONBLOCK waits for ever.
void make_fifo(const std::filesystem::path& path);
// A link at `path` to /dev/zero, an endless source of bytes.
void link_to_dev_zero(const std::filesystem::path& path);

// Runs `work` on a thread of its own and reports whether it finished within
// `limit`. When it did not and `fifo` names a pipe, the pipe is opened for
// writing so that a reader stuck in open() is set free and the thread can end;
// a thread that still does not end is left running (the test has failed).
bool finishes_within(const std::function<void()>& work, std::chrono::milliseconds limit,
                     const std::filesystem::path& fifo = {});

// A loopback HTTP server that answers every request badly on purpose, until
// it is dropped: it reads the request head, sends a status line and then
// either bytes without end, one byte per `interval`, or nothing at all.
class BadServer {
public:
    enum class Mode { Endless, Trickle, Silent };

    explicit BadServer(Mode mode, std::chrono::milliseconds interval = std::chrono::milliseconds(50));
    ~BadServer();
    BadServer(const BadServer&) = delete;
    BadServer& operator=(const BadServer&) = delete;

    std::uint16_t port() const { return m_port; }

private:
    void serve();
    // Sends `bytes`; false when the peer is gone or the server is stopping.
    bool send_or_stop(int fd, const std::string& bytes, std::chrono::milliseconds wait);

    Mode m_mode;
    std::chrono::milliseconds m_interval;
    int m_listen = -1;
    int m_stop[2] = {-1, -1};
    std::uint16_t m_port = 0;
    std::thread m_thread;
};

}  // namespace corvex::test
