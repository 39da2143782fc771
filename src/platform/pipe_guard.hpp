// Holding SIGPIPE back while one thread writes into a child's pipe.
//
// A program that closes its input early must end our write with EPIPE, not
// end this process. The guard blocks SIGPIPE on the calling thread for its
// lifetime and, when the write raised one that was not pending before, takes
// it back before the old mask returns.
#pragma once

#include <signal.h>

#include <cerrno>
#include <ctime>

namespace corvex {

class PipeGuard {
public:
    PipeGuard() {
        sigemptyset(&m_set);
        sigaddset(&m_set, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &m_set, &m_old);
        sigset_t pending;
        sigemptyset(&pending);
        sigpending(&pending);
        m_was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    ~PipeGuard() {
        if (m_raised && !m_was_pending) {
            const timespec none{0, 0};
            while (sigtimedwait(&m_set, nullptr, &none) < 0 && errno == EINTR) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &m_old, nullptr);
    }
    PipeGuard(const PipeGuard&) = delete;
    PipeGuard& operator=(const PipeGuard&) = delete;
    // A write failed with EPIPE: the signal it raised is taken back at the end.
    void raised() { m_raised = true; }

private:
    sigset_t m_set{};
    sigset_t m_old{};
    bool m_was_pending = false;
    bool m_raised = false;
};

}  // namespace corvex
