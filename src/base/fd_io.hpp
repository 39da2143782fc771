// Writing a whole buffer to a descriptor.
#pragma once

#include <signal.h>

#include <expected>
#include <string_view>

namespace corvex::fd_io {

// What the descriptor leads to, which decides how a reader that went away is met.
enum class Sink {
    // write(2); SIGPIPE stays as the process has it. Files, and outputs whose
    // reader going away may end the program.
    File,
    // send(2) with MSG_NOSIGNAL: a closed peer is EPIPE, never a signal.
    Socket,
    // write(2) under a `SigpipeHold`: a gone reader is EPIPE, and every other
    // thread's signal handling is left alone.
    Pipe,
};

// Writes all of `bytes` to `fd`, going on after a short write and after an
// interrupting signal. The error is the errno of the failing call (EIO when
// a call took nothing); what was written before it stays written. A
// non-blocking descriptor that is full fails with EAGAIN: nothing here
// waits for room. No call is made for empty `bytes`. With `Sink::File` and
// `Sink::Socket` it only calls write(2)/send(2), so a signal handler may use it.
[[nodiscard]] std::expected<void, int> write_all(int fd, std::string_view bytes, Sink sink = Sink::File) noexcept;

// Holds SIGPIPE back on this thread for its life, so that writing to a pipe
// whose reader is gone fails with EPIPE instead of ending the program. Told
// with `raised()` that a write met EPIPE, it takes the SIGPIPE that write
// raised before the old mask comes back; one that was pending before it
// began is not its own and stays.
class SigpipeHold {
public:
    SigpipeHold() noexcept;
    ~SigpipeHold();
    SigpipeHold(const SigpipeHold&) = delete;
    SigpipeHold& operator=(const SigpipeHold&) = delete;
    void raised() noexcept { m_raised = true; }

private:
    sigset_t m_set{};
    sigset_t m_old{};
    bool m_was_pending = false;
    bool m_raised = false;
};

}  // namespace corvex::fd_io
