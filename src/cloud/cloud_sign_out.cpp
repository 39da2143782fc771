/*
 * Signs this computer out of the team cloud by running the companion's disconnect command and
 * reducing its exit state and printed text to one outcome word. The registered command calls
 * sign_out, which holds the shared turn, builds the command and hands it to run; classify then
 * reads what came back. In run, two reader threads empty the child's outputs while the calling
 * thread polls for its exit, so a child that prints a lot does not stall on a full pipe.
 */
#include "cloud/cloud_sign_out.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "cloud/cloud_connect.hpp"
#include "cloud/piped_child.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "companion/instance.hpp"
#include "platform/off_main.hpp"
#include "platform/shellenv.hpp"

namespace corvex::cloud_sign_out {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::nanoseconds kLimit = 45s;
constexpr std::chrono::nanoseconds kStreamWait = 2s;
constexpr auto kPollStep = 25ms;
// How often a reader looks whether it was told to stop.
constexpr int kReaderStepMs = 50;

// Nanoseconds set by a test; zero or less makes chosen fall back to the normal limit.
std::atomic<std::int64_t> g_limit{0};
std::atomic<std::int64_t> g_stream_wait{0};

std::chrono::nanoseconds chosen(const std::atomic<std::int64_t>& set, std::chrono::nanoseconds normal) {
    const auto v = set.load();
    return v > 0 ? std::chrono::nanoseconds(v) : normal;
}

// One stream's reader: its bytes are handed over only once the stream ended.
struct Stream {
    std::mutex mutex;
    std::condition_variable ended_cv;
    bool ended = false;
    std::string bytes;
    std::atomic<bool> stop{false};
};

void read_to_end(UniqueFd fd, const std::shared_ptr<Stream>& stream) {
    std::string bytes;
    cloud::read_until_stopped(fd.get(), stream->stop, kReaderStepMs, [&](std::string_view piece) {
        // With 1,048,570 bytes held and a piece of 100, room is 6 and the other 94 are dropped.
        // The min keeps the unsigned subtraction from wrapping. At the cap room is 0, yet reading
        // goes on so that the child can still write.
        const std::size_t room = kStreamCap - std::min(kStreamCap, bytes.size());
        bytes.append(piece.substr(0, room));
    });
    // Text and flag change under one lock, so take never sees `ended` without the bytes.
    std::lock_guard lock(stream->mutex);
    stream->bytes = std::move(bytes);
    stream->ended = true;
    stream->ended_cv.notify_all();
}

// A reader thread and its stream; the thread is always joined here, after
// `stop` at the latest, so it never outlives the run.
struct Reader {
    std::shared_ptr<Stream> stream = std::make_shared<Stream>();
    std::thread thread;

    void start(UniqueFd& fd) {
        // A stream that was not piped gets no thread, and take then returns an empty text at once.
        if (!fd.valid()) return;
        thread = std::thread(read_to_end, std::move(fd), stream);
    }
    std::string take(std::chrono::nanoseconds wait) {
        std::string out;
        if (!thread.joinable()) return out;
        {
            std::unique_lock lock(stream->mutex);
            if (stream->ended_cv.wait_for(lock, wait, [&] { return stream->ended; })) out = std::move(stream->bytes);
        }
        // Set only after the wait, because an earlier stop would cut off output still arriving.
        // The join then has to wait only for the reader's next look at the flag.
        stream->stop = true;
        thread.join();
        return out;
    }
    // Covers leaving run before take, for example by an exception: destroying a joinable
    // std::thread ends the program.
    ~Reader() {
        if (thread.joinable()) {
            stream->stop = true;
            thread.join();
        }
    }
};

std::string text_of(const std::string& bytes) { return std::string(utf8::trim(utf8::lossy(bytes))); }

}  // namespace

std::expected<RunResult, std::string> run(process::Command command, std::chrono::nanoseconds limit) {
    const auto began = Clock::now();
    auto started = process::Child::start(std::move(command));
    if (!started) return std::unexpected(started.error().message);
    process::Child child = std::move(*started);
    Reader out_reader;
    Reader err_reader;
    out_reader.start(child.stdout_fd());
    err_reader.start(child.stderr_fd());

    RunResult result;
    for (;;) {
        // Three answers are possible: an error, an empty value while the child still runs, or its
        // exit status.
        auto polled = child.try_wait();
        if (polled && *polled) {
            result.exited = true;
            result.code = (*polled)->code;
            break;
        }
        // Tested after the poll, so a child found finished at the very limit still counts as
        // exited.
        if (!polled || Clock::now() - began >= limit) {
            off_main::stop(child);
            break;
        }
        std::this_thread::sleep_for(kPollStep);
    }
    const auto wait = chosen(g_stream_wait, kStreamWait);
    // The waits follow one another, so two streams held open can cost twice the stream wait.
    result.out = text_of(out_reader.take(wait));
    result.err = text_of(err_reader.take(wait));
    return result;
}

std::string_view to_string(SignOutEnd end) {
    switch (end) {
        case SignOutEnd::SignedOut: return "signed_out";
        case SignOutEnd::NotConnected: return "not_connected";
        case SignOutEnd::Pending: return "pending";
        case SignOutEnd::Refused: return "refused";
        case SignOutEnd::Outdated: return "outdated";
        case SignOutEnd::NotInstalled: return "not_installed";
        case SignOutEnd::NoAnswer: return "no_answer";
        case SignOutEnd::Failed: return "failed";
    }
    return "failed";
}

SignOutEnd classify(bool exited, int code, std::string_view out, std::string_view err) {
    if (!exited) return SignOutEnd::NoAnswer;
    if (code == 0) {
        // Looked for before the other text, since exit code 0 alone does not prove that anything
        // was signed out.
        if (out.find("Nothing was removed") != std::string_view::npos) return SignOutEnd::Pending;
        if (utf8::trim(out).starts_with("Not connected")) return SignOutEnd::NotConnected;
        return SignOutEnd::SignedOut;
    }
    std::string lower(err);
    // Lowers only A to Z, so the result does not depend on the locale.
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lower.find("unknown command") != std::string::npos || lower.find("unknown subcommand") != std::string::npos)
        return SignOutEnd::Outdated;
    if (lower.find("did not end this instance") != std::string::npos) return SignOutEnd::Refused;
    return SignOutEnd::Failed;
}

SignOutEnd sign_out() {
    // Kept in a named variable so that the turn stays held until the outcome has been read.
    auto held = cloud_connect::turn();
    if (!held) return SignOutEnd::Failed;
    auto exe = instance::binary();
    if (!exe) return SignOutEnd::NotInstalled;
    std::vector<std::pair<std::string, std::string>> env;
    if (auto login = shellenv::login_env()) env.assign(login->begin(), login->end());
    auto command = cloud_connect::connect_command(*exe, cloud_connect::run_dir(), {"cloud", "disconnect"}, env);
    auto ran = run(std::move(command), chosen(g_limit, kLimit));
    if (!ran) return SignOutEnd::Failed;
    return classify(ran->exited, ran->code, ran->out, ran->err);
}

void register_commands(command::Registry& registry) {
    registry.add("cloud_sign_out", [](command::Call&) -> Result<Json> {
        // Even a failed sign-out travels as a plain value such as "no_answer", not as a command
        // error.
        return command::frame::value_or_error([]() -> Result<Json> { return Json(std::string(to_string(sign_out()))); });
    });
}

namespace testing {
void set_limit(std::chrono::nanoseconds limit) { g_limit = limit.count(); }
void set_stream_wait(std::chrono::nanoseconds wait) { g_stream_wait = wait.count(); }
}  // namespace testing

}  // namespace corvex::cloud_sign_out
