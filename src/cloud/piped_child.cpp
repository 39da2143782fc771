/*
 * Starts a child process, feeds its standard input once and merges its two output streams into one
 * queue of pieces. Each valid output descriptor moves into a reader thread, which queues the bytes
 * it reads and finally an end mark; the caller takes them with `next`, which also counts the ended
 * streams. Destroying the run sets the channel's stop flag, joins the readers and then ends a
 * child that still runs.
 */
#include "cloud/piped_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/fd_io.hpp"
#include "platform/off_main.hpp"

namespace corvex::cloud {
// Named, not anonymous: `PipedChild::State` holds a `Channel`, and a member of
// an anonymous-namespace type in a named class warns in a batched build.
namespace piped_detail {

// How often a reader looks whether it was told to stop.
constexpr int kReaderStepMs = 50;

struct Channel {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<PipedChild::Piece> pieces;
    std::atomic<bool> stop{false};

    void send(PipedChild::Piece piece) {
        {
            std::lock_guard lock(mutex);
            pieces.push_back(std::move(piece));
        }
        cv.notify_one();
    }
};

void read_stream(UniqueFd fd, PipedChild::Piece::Stream stream, const std::shared_ptr<Channel>& channel) {
    read_until_stopped(fd.get(), channel->stop, kReaderStepMs, [&](std::string_view piece) {
        channel->send({.stream = stream, .bytes = std::string(piece), .end = false});
    });
    // The end mark is sent after an end of file, a read error or a stop alike, and last for its
    // stream, so no bytes of that stream can follow it.
    channel->send({.stream = stream, .bytes = {}, .end = true});
}

}  // namespace piped_detail

void read_until_stopped(int fd, const std::atomic<bool>& stop, int step_ms,
                        const std::function<void(std::string_view)>& take) {
    char buf[16384];
    while (!stop.load()) {
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        const int ready = ::poll(&p, 1, step_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0) continue;
        // A hang-up also wakes the poll; bytes left in the pipe are still read first, and only the
        // 0 after them ends the loop.
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        take(std::string_view(buf, static_cast<std::size_t>(n)));
    }
}

using piped_detail::Channel;
using piped_detail::read_stream;

struct PipedChild::State {
    process::Child child;
    std::shared_ptr<Channel> channel = std::make_shared<Channel>();
    std::vector<std::thread> readers;
    // Falls when the caller takes an end mark, not when a reader queues it, so 0 means that all
    // queued output has been taken.
    int open = 2;

    explicit State(process::Child c) : child(std::move(c)) {}
    ~State() {
        // Must be set before the joins: a reader on a silent pipe sees the flag only once its 50
        // ms poll runs out.
        channel->stop = true;
        for (auto& t : readers)
            if (t.joinable()) t.join();
        if (child.running()) off_main::stop(child);
    }
};

Result<PipedChild> PipedChild::start(process::Command command, const std::optional<std::string_view>& input) {
    command.out = process::Stdio::pipe();
    command.err = process::Stdio::pipe();
    command.in = input ? process::Stdio::pipe() : process::Stdio::null();
    auto started = process::Child::start(std::move(command));
    if (!started) return fail(started.error().message);
    PipedChild run;
    run.m_state = std::make_unique<State>(std::move(*started));
    State& s = *run.m_state;
    if (input && s.child.stdin_fd().valid()) {
        // Held by this block, so the pipe closes at its end and the child sees its input finish.
        // An empty `input` still gets a pipe, closed at once; without `input` the child reads the
        // null device.
        UniqueFd in = std::move(s.child.stdin_fd());
        ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
        fd_io::SigpipeHold hold;
        if (auto wrote = fd_io::write_all(in.get(), *input, fd_io::Sink::Pipe); !wrote && wrote.error() == EPIPE)
            hold.raised();
    }
    for (auto [fd, stream] : {std::pair{&s.child.stdout_fd(), Piece::Stream::Out},
                              std::pair{&s.child.stderr_fd(), Piece::Stream::Err}}) {
        if (!fd->valid()) {
            --s.open;
            continue;
        }
        try {
            s.readers.emplace_back(read_stream, std::move(*fd), stream, s.channel);
        } catch (const std::system_error& e) {
            // Returning drops `run`, whose state stops a reader already started and ends the
            // child.
            return fail(Error::from_errno(e.code().value()));
        }
    }
    return run;
}

PipedChild::PipedChild(PipedChild&&) noexcept = default;
PipedChild& PipedChild::operator=(PipedChild&&) noexcept = default;
PipedChild::~PipedChild() = default;

std::optional<PipedChild::Piece> PipedChild::next(std::chrono::nanoseconds wait) {
    Channel& c = *m_state->channel;
    std::unique_lock lock(c.mutex);
    if (!c.cv.wait_for(lock, wait, [&] { return !c.pieces.empty(); })) return std::nullopt;
    Piece piece = std::move(c.pieces.front());
    c.pieces.pop_front();
    if (piece.end) --m_state->open;
    return piece;
}

int PipedChild::open_streams() const { return m_state->open; }

process::Child& PipedChild::child() { return m_state->child; }

}  // namespace corvex::cloud
