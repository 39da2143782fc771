#include "platform/off_main.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/fd_io.hpp"

namespace corvex::off_main {
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// The bytes still to go into the program's standard input: written from the
// poll loop as the pipe takes them, so no thread of its own holds a copy.
struct Feed {
    UniqueFd fd;
    std::string bytes;
    std::size_t done = 0;
    std::optional<std::string> error;  // why the bytes did not all go in

    void finish() {
        fd.reset();
        bytes.clear();
        bytes.shrink_to_fit();
    }
};

std::mutex g_late_drain_mutex;
std::function<void()> g_late_drain;  // guarded by g_late_drain_mutex; tests only

// Standard output handed over as it comes instead of kept, and whether its
// taker refused a piece.
struct Handover {
    const std::function<bool(std::string_view)>* take = nullptr;
    bool refused = false;
};

// One read of stream `i` into its buffer (or its taker); what a full
// stream reads is dropped, so that the program does not block on its pipe.
// The read's count, or -1 after an error; the stream is closed at its end.
ssize_t read_once(UniqueFd* fds[2], std::string* bufs[2], const std::uint64_t caps[2], int i, Handover& handover) {
    char chunk[65536];
    const std::uint64_t room = caps[i] > bufs[i]->size() ? caps[i] - bufs[i]->size() : 0;
    const std::uint64_t take = room == 0 ? sizeof chunk : std::min<std::uint64_t>(room, sizeof chunk);
    ssize_t got = ::read(fds[i]->get(), chunk, i == 0 && handover.take ? sizeof chunk : static_cast<size_t>(take));
    if (got > 0 && i == 0 && handover.take) {
        if (!(*handover.take)(std::string_view(chunk, static_cast<size_t>(got)))) {
            handover.refused = true;
            fds[i]->reset();
        }
    } else if (got > 0) {
        if (room > 0) bufs[i]->append(chunk, static_cast<size_t>(got));
    } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i]->reset();
    }
    return got;
}

// Reads what the streams hold now, and no more: a descendant that keeps
// writing cannot hold the caller here.
void read_what_is_there(UniqueFd* fds[2], std::string* bufs[2], const std::uint64_t caps[2], Handover& handover) {
    for (int i = 0; i < 2; ++i) {
        int owed = 0;
        if (!fds[i]->valid() || ::ioctl(fds[i]->get(), FIONREAD, &owed) != 0) continue;
        // Only this thread reads: while bytes are owed a read finds some.
        while (owed > 0 && fds[i]->valid()) {
            const ssize_t got = read_once(fds, bufs, caps, i, handover);
            if (got <= 0) break;
            owed -= static_cast<int>(std::min<ssize_t>(got, owed));
        }
    }
}

// Reads whatever is ready on the open streams and writes what the input pipe
// takes, waiting at most `wait`, and never more than `caps[i]` bytes in all
// into `bufs[i]`. A stream at end of input (or failing) is closed; the input
// is closed when written whole or when the program stops reading. A valid
// `exited` (the child's pidfd) ends the wait as soon as the child ends, so
// that a short program is not kept waiting for a whole step once its
// streams are closed.
void pump(UniqueFd* fds[2], std::string* bufs[2], const std::uint64_t caps[2], std::chrono::milliseconds wait,
          Feed& feed, fd_io::SigpipeHold& guard, Handover& handover, const UniqueFd& exited = UniqueFd()) {
    pollfd pfd[4];
    int map[4];
    nfds_t n = 0;
    for (int i = 0; i < 2; ++i) {
        if (fds[i]->valid()) {
            pfd[n] = {fds[i]->get(), POLLIN, 0};
            map[n++] = i;
        }
    }
    if (feed.fd.valid()) {
        pfd[n] = {feed.fd.get(), POLLOUT, 0};
        map[n++] = 2;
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
    for (nfds_t k = 0; k < n; ++k) {
        if (!pfd[k].revents) continue;
        int i = map[k];
        if (i < 0) continue;
        if (i == 2) {
            if (pfd[k].revents & (POLLERR | POLLHUP | POLLNVAL)) {
                // The reading end is gone: what is left can never go in.
                if (feed.done < feed.bytes.size()) feed.error = os_error_text(EPIPE);
                feed.finish();
                continue;
            }
            ssize_t put = ::write(feed.fd.get(), feed.bytes.data() + feed.done, feed.bytes.size() - feed.done);
            const int werr = errno;
            if (put > 0) feed.done += static_cast<std::size_t>(put);
            if (put < 0 && werr == EPIPE) guard.raised();
            if (put < 0 && werr != EAGAIN && werr != EINTR) feed.error = os_error_text(werr);
            if ((put < 0 && werr != EAGAIN && werr != EINTR) || feed.done >= feed.bytes.size()) feed.finish();
            continue;
        }
        if (!(pfd[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        (void)read_once(fds, bufs, caps, i, handover);
    }
}

// Every program some thread waits for here, so the exit ends it even when
// that thread is cut off: a look-up that its caller stopped waiting for goes
// on in a detached thread, and would leave its program behind.
struct Waited {
    std::mutex mutex;  // held while the waiter reaps, so a reaped pid is never signalled
    process::Child* child = nullptr;
};

struct Register {
    std::mutex mutex;
    std::set<std::shared_ptr<Waited>> all;
    std::atomic<bool> ending{false};
};

Register& waited() {
    static auto* r = new Register;  // never destroyed: detached waiters may outlive main
    return *r;
}

// One program's entry in the register for as long as output_within runs.
class Watch {
public:
    Watch() : m_w(std::make_shared<Waited>()) {
        std::lock_guard lock(waited().mutex);
        m_open = !waited().ending.load();
        if (m_open) waited().all.insert(m_w);
    }
    ~Watch() {
        detach();
        std::lock_guard lock(waited().mutex);
        waited().all.erase(m_w);
    }
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    bool open() const { return m_open; }
    // False when the exit's end came first: the caller ends the program itself.
    bool attach(process::Child& child) {
        std::lock_guard lock(m_w->mutex);
        m_w->child = &child;
        return !waited().ending.load();
    }
    // Before the child goes.
    void detach() {
        std::lock_guard lock(m_w->mutex);
        m_w->child = nullptr;
    }
    template <class F>
    auto reaping(F&& f) {
        std::lock_guard lock(m_w->mutex);
        return f();
    }

private:
    std::shared_ptr<Waited> m_w;
    bool m_open = false;
};

constexpr std::string_view kQuitting = "The app is quitting, so nothing more is started.";

}  // namespace

std::size_t end_all(std::chrono::milliseconds grace) {
    std::vector<std::shared_ptr<Waited>> all;
    {
        std::lock_guard lock(waited().mutex);
        waited().ending = true;
        all.reserve(waited().all.size());
        for (const auto& w : waited().all) all.push_back(w);
    }
    const auto signal_running = [&](int sig) {
        std::size_t running = 0;
        for (const auto& w : all) {
            std::lock_guard lock(w->mutex);
            if (!w->child || !w->child->running()) continue;
            ++running;
            if (sig != 0) w->child->signal_group(sig);
        }
        return running;
    };
    const std::size_t ended = signal_running(SIGTERM);
    // Their waiters reap them; what has not ended by the grace is killed.
    const auto until = Clock::now() + grace;
    while (signal_running(0) > 0 && Clock::now() < until) std::this_thread::sleep_for(10ms);
    (void)signal_running(SIGKILL);
    return ended;
}

namespace testing {
void set_late_drain(std::function<void()> late) {
    std::lock_guard lock(g_late_drain_mutex);
    g_late_drain = std::move(late);
}
void reopen() { waited().ending = false; }
std::size_t held() {
    std::vector<std::shared_ptr<Waited>> all;
    {
        std::lock_guard lock(waited().mutex);
        all.reserve(waited().all.size());
        for (const auto& w : waited().all) all.push_back(w);
    }
    std::size_t n = 0;
    for (const auto& w : all) {
        std::lock_guard lock(w->mutex);
        if (w->child) ++n;
    }
    return n;
}
}  // namespace testing

std::string timed_out_text(std::chrono::nanoseconds limit) {
    auto ns = limit.count() < 0 ? 0 : limit.count();
    long long secs = (ns + 999'999'999LL) / 1'000'000'000LL;
    return fmt::format("timed out after {} s", secs);
}

void stop(process::Child& child) {
    child.terminate(500ms);
}

Result<Output> output_within(process::Command command, std::chrono::nanoseconds limit, Options options) {
    UniqueFd given(options.input_fd);
    if (given.valid()) options.input.reset();
    command.in = given.valid()      ? process::Stdio::from_fd(given.get())
                 : options.input ? process::Stdio::pipe()
                                 : process::Stdio::null();
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    Watch watch;
    if (!watch.open()) return fail(std::string(kQuitting));
    auto started_child = process::Child::start(std::move(command));
    // Only the program holds the reading end now: its end is the writer's EPIPE.
    given.reset();
    // Used in place: moving the child out drew a false "may be used
    // uninitialized" warning from the compiler.
    if (!started_child) return std::unexpected(std::move(started_child).error());
    process::Child& child = *started_child;
    struct Detach {
        Watch& watch;
        ~Detach() { watch.detach(); }
    } detach_first{watch};
    if (!watch.attach(child)) {
        watch.reaping([&] { stop(child); });
        return fail(std::string(kQuitting));
    }
    fd_io::SigpipeHold guard;
    Handover handover;
    if (options.on_out) handover.take = &options.on_out;
    Feed feed;
    if (options.input) {
        feed.fd = std::move(child.stdin_fd());
        feed.bytes = std::move(*options.input);
        const int flags = ::fcntl(feed.fd.get(), F_GETFL);
        if (flags >= 0) ::fcntl(feed.fd.get(), F_SETFL, flags | O_NONBLOCK);
        // A larger pipe lets big inputs go in fewer turns of the loop.
        (void)::fcntl(feed.fd.get(), F_SETPIPE_SZ, 1 << 20);
        if (feed.bytes.empty()) feed.finish();
    }

    Output result;
    UniqueFd out_fd = std::move(child.stdout_fd());
    // Room for a few hundred kilobytes, so a program that writes its answer
    // at once (git status of a thousand files, about 120 KB) never waits on
    // this loop to empty the pipe: at the default 64 KiB git waited once or
    // twice more a call than writing to /dev/null.
    (void)::fcntl(out_fd.get(), F_SETPIPE_SZ, 256 << 10);
    UniqueFd err_fd = std::move(child.stderr_fd());
    UniqueFd* fds[2] = {&out_fd, &err_fd};
    std::string* bufs[2] = {&result.out, &result.err};
    // Standard output is read up to one byte past its limit, enough to know
    // that the limit was passed.
    constexpr auto kNoCap = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t caps[2] = {
        options.out_limit ? (*options.out_limit == kNoCap ? kNoCap : *options.out_limit + 1) : kNoCap,
        options.err_limit.value_or(kNoCap)};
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
        auto st = watch.reaping([&] { return child.try_wait(); });
        if (!st) {
            watch.reaping([&] { stop(child); });
            return std::unexpected(st.error());
        }
        if (*st) {
            result.status = **st;
            break;
        }
        if (Clock::now() - started >= limit) {
            watch.reaping([&] { stop(child); });
            return fail(timed_out_text(limit));
        }
        // Reading while waiting keeps a chatty program from filling a pipe.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            limit - (Clock::now() - started));
        pump(fds, bufs, caps, std::clamp(left, 0ms, 20ms), feed, guard, handover, exited);
        if (handover.refused) {
            result.status = watch.reaping([&] { return child.terminate(500ms); });
            result.out_refused = true;
            return result;
        }
        if (too_large()) {
            result.status = watch.reaping([&] { return child.terminate(500ms); });
            give_up_output();
            return result;
        }
    }
    // The program has ended: drain what it left, giving each stream that a
    // descendant keeps open two waits of 500 ms. Input nobody reads any more
    // is not written, and that is said.
    if (feed.fd.valid() && feed.done < feed.bytes.size()) {
        ssize_t put = ::write(feed.fd.get(), feed.bytes.data() + feed.done, feed.bytes.size() - feed.done);
        const int werr = errno;
        if (put < 0 && werr == EPIPE) guard.raised();
        if (put < 0 && werr != EAGAIN && werr != EINTR) {
            feed.error = os_error_text(werr);
        } else if (put < 0 || feed.done + static_cast<std::size_t>(put) < feed.bytes.size()) {
            feed.error = "the program ended before it took all of its input";
        }
    }
    feed.finish();
    result.input_error = std::move(feed.error);
    std::function<void()> late;
    {
        std::lock_guard lock(g_late_drain_mutex);
        late = g_late_drain;
    }
    if (late) late();
    for (int i = 0; i < 2 && !late; ++i) {
        for (int round = 0; round < 2 && fds[i]->valid(); ++round) {
            auto until = Clock::now() + 500ms;
            while (fds[i]->valid() && Clock::now() < until) {
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
                pump(fds, bufs, caps, std::max(left, 1ms), feed, guard, handover);
                if (handover.refused) result.out_refused = true;
                if (too_large()) {
                    give_up_output();
                    return result;
                }
            }
        }
    }
    // The waits are for output still to come; what the program left in the
    // pipe is read even when this thread ran too late to see it in them.
    read_what_is_there(fds, bufs, caps, handover);
    if (handover.refused) result.out_refused = true;
    if (too_large()) give_up_output();
    return result;
}

}  // namespace corvex::off_main
