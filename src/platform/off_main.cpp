#include "platform/off_main.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/fd_io.hpp"

namespace corvex::off_main {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Reads whatever is ready on the open streams, waiting at most `wait`, and
// never more than `caps[i]` bytes in all into `bufs[i]`. A stream at end of
// input (or failing) is closed. A valid `exited` (the child's pidfd) ends the
// wait as soon as the child ends, so that a short program is not kept
// waiting for a whole step once its streams are closed.
void pump(UniqueFd* fds[2], std::string* bufs[2], const std::uint64_t caps[2], std::chrono::milliseconds wait,
          const UniqueFd& exited = UniqueFd()) {
    pollfd pfd[3];
    int map[3];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
        if (fds[i]->valid()) {
            pfd[n] = {fds[i]->get(), POLLIN, 0};
            map[n++] = i;
        }
    }
    if (exited.valid()) {
        pfd[n] = {exited.get(), POLLIN, 0};
        map[n++] = -1;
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
        if (i < 0) continue;
        const std::uint64_t room = caps[i] > bufs[i]->size() ? caps[i] - bufs[i]->size() : 0;
        if (room == 0) continue;
        ssize_t got = ::read(fds[i]->get(), chunk, static_cast<size_t>(std::min<std::uint64_t>(room, sizeof chunk)));
        if (got > 0) {
            bufs[i]->append(chunk, static_cast<size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            fds[i]->reset();
        }
    }
}

// Writes all of `bytes` to `fd` and closes it. SIGPIPE is blocked on the
// writing thread, and one it raised is taken back, so a program that closes
// its input early ends the write with EPIPE instead of ending this process.
void feed(UniqueFd fd, const std::string& bytes) {
    (void)fd_io::write_all(fd.get(), bytes, fd_io::Sink::Pipe);
    fd.reset();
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

Result<Output> output_within(process::Command command, std::chrono::nanoseconds limit, Options options) {
    command.in = options.input ? process::Stdio::pipe() : process::Stdio::null();
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    TRY(auto child, process::Child::start(std::move(command)));
    if (options.input) {
        // Nobody waits for the writer: it ends when the program has read
        // everything or its input closes, at the latest when it is stopped.
        std::thread(feed, std::move(child.stdin_fd()), std::move(*options.input)).detach();
    }

    Output result;
    UniqueFd out_fd = std::move(child.stdout_fd());
    UniqueFd err_fd = std::move(child.stderr_fd());
    UniqueFd* fds[2] = {&out_fd, &err_fd};
    std::string* bufs[2] = {&result.out, &result.err};
    // Standard output is read up to one byte past its limit, enough to know
    // that the limit was passed.
    constexpr auto kNoCap = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t caps[2] = {
        options.out_limit ? (*options.out_limit == kNoCap ? kNoCap : *options.out_limit + 1) : kNoCap, kNoCap};
    auto too_large = [&] { return options.out_limit && result.out.size() > *options.out_limit; };
    auto give_up_output = [&] {
        result.out.clear();
        result.out.shrink_to_fit();
        result.out_too_large = true;
    };

    // Without pidfds (old kernels) the loop falls back to its 20 ms steps.
    const UniqueFd exited(static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0)));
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
        pump(fds, bufs, caps, std::clamp(left, 0ms, 20ms), exited);
        if (too_large()) {
            result.status = child.terminate(500ms);
            give_up_output();
            return result;
        }
    }
    // The program has ended: drain what it left, giving each stream that a
    // descendant keeps open two waits of 500 ms.
    for (int i = 0; i < 2; ++i) {
        for (int round = 0; round < 2 && fds[i]->valid(); ++round) {
            auto until = Clock::now() + 500ms;
            while (fds[i]->valid() && Clock::now() < until) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                pump(fds, bufs, caps, std::max(left, 1ms));
                if (too_large()) {
                    give_up_output();
                    return result;
                }
            }
        }
    }
    return result;
}

}  // namespace corvex::off_main
