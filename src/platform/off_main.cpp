#include "platform/off_main.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace corvex::off_main {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Reads whatever is ready on the open streams, waiting at most `wait`.
// A stream at end of input (or failing) is closed.
void pump(UniqueFd* fds[2], std::string* bufs[2], std::chrono::milliseconds wait) {
    pollfd pfd[2];
    int map[2];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
        if (fds[i]->valid()) {
            pfd[n] = {fds[i]->get(), POLLIN, 0};
            map[n++] = i;
        }
    }
    if (n == 0) {
        std::this_thread::sleep_for(wait);
        return;
    }
    int r = ::poll(pfd, n, static_cast<int>(wait.count()));
    if (r <= 0) return;
    char chunk[65536];
    for (nfds_t k = 0; k < n; ++k) {
        if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        int i = map[k];
        ssize_t got = ::read(fds[i]->get(), chunk, sizeof chunk);
        if (got > 0) {
            bufs[i]->append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            fds[i]->reset();
        }
    }
}

}  // namespace

std::string timed_out_text(std::chrono::nanoseconds limit) {
    auto ns = limit.count() < 0 ? 0 : limit.count();
    long long secs = (ns + 999'999'999LL) / 1'000'000'000LL;
    return fmt::format("timed out after {} s", secs);
}

void stop(process::Child& child) {
    child.terminate(500ms);
}

Result<Output> output_within(process::Command command, std::chrono::nanoseconds limit) {
    // A descriptor the caller gives (a pipe already holding the input) stays.
    if (command.in.kind != process::Stdio::Kind::Fd) command.in = process::Stdio::null();
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    TRY(auto child, process::Child::start(std::move(command)));

    Output result;
    UniqueFd out_fd = std::move(child.stdout_fd());
    UniqueFd err_fd = std::move(child.stderr_fd());
    UniqueFd* fds[2] = {&out_fd, &err_fd};
    std::string* bufs[2] = {&result.out, &result.err};

    const auto started = Clock::now();
    for (;;) {
        auto st = child.try_wait();
        if (!st) {
            stop(child);
            return std::unexpected(st.error());
        }
        if (*st) {
            result.status = **st;
            break;
        }
        if (Clock::now() - started >= limit) {
            stop(child);
            return fail(timed_out_text(limit));
        }
        // Reading while waiting keeps a chatty program from filling a pipe.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            limit - (Clock::now() - started));
        pump(fds, bufs, std::clamp(left, 0ms, 20ms));
    }
    // The program has ended: drain what it left, giving each stream that a
    // descendant keeps open two waits of 500 ms.
    for (int i = 0; i < 2; ++i) {
        for (int round = 0; round < 2 && fds[i]->valid(); ++round) {
            auto until = Clock::now() + 500ms;
            while (fds[i]->valid() && Clock::now() < until) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                pump(fds, bufs, std::max(left, 1ms));
            }
        }
    }
    return result;
}

}  // namespace corvex::off_main
