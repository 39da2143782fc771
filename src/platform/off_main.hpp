// Outside programs whose answer is needed within a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace corvex::off_main {

struct Output {
    process::ExitStatus status;
    std::string out;  // standard output, undecoded
    std::string err;  // standard error, undecoded
    // Standard output went past `Options::out_limit`: the program's group was
    // ended, `out` is empty and `status` is how the ended program exited.
    bool out_too_large = false;
    // Set when `Options::input` could not be written whole: the write's
    // error text ("Broken pipe (os error 32)"), or a sentence when the
    // program ended without taking the rest. None when all of it went in.
    std::optional<std::string> input_error = std::nullopt;
    // `Options::on_out` refused a piece: the program's group was ended.
    bool out_refused = false;
};

struct Options {
    // More than this many bytes on standard output end the program's whole
    // group at once; at most this many bytes and one more are ever held.
    // Standard error is never limited.
    std::optional<std::uint64_t> out_limit = std::nullopt;
    // Given: the program's standard input is a pipe that the waiting loop
    // fills with these bytes as the pipe takes them, then closes (a program
    // that stops reading ends the write quietly; the bytes are let go as soon
    // as they are written). None: standard input is empty.
    std::optional<std::string> input = std::nullopt;
    // Given: at most this many bytes of standard error are kept; the rest is
    // read and dropped, so the program never blocks on a full pipe.
    std::optional<std::uint64_t> err_limit = std::nullopt;
    // Not -1: standard input is this descriptor (the reading end of a pipe
    // another program fills, say), taken over and closed once the program
    // started or failed to; `input` is then ignored.
    int input_fd = -1;
    // Given: standard output is handed over piece by piece as it comes and
    // never kept (`out` stays empty, `out_limit` does not apply); a false
    // answer ends the program's whole group and sets `out_refused`.
    std::function<bool(std::string_view)> on_out = nullptr;
};

// Runs `command` with empty stdin (or `Options::input`), collecting both output streams without
// blocking on either however much the program writes. A non-zero exit is an
// ordinary Output. Errors: the start error's text (the operating system's,
// as `os_error_text` gives it, for a failed exec); "timed out after N s" (N the
// limit in whole seconds rounded up) when the limit is reached, in which case
// the program's whole process group is ended (TERM, then KILL) and reaped.
// After a normal end, a stream that a descendant still holds open is waited
// for up to 500 ms twice and then given as read so far; what was already in
// the pipe when the waits ran out is still read, however late this thread
// got to run.
// Blocks the calling thread: call it from the blocking pool or a worker.
[[nodiscard]] Result<Output> output_within(process::Command command,
                                           std::chrono::nanoseconds limit, Options options = {});

// "timed out after N s", N the limit's whole seconds rounded up.
std::string timed_out_text(std::chrono::nanoseconds limit);

// Ends the child's process group and waits until the child is gone.
void stop(process::Child& child);

// At exit: ends the group of every program `output_within` still waits for,
// whichever thread waits (TERM, then KILL to what still runs after
// `grace`), and refuses to start any more (the error says the app is
// quitting). Answers how many were running.
std::size_t end_all(std::chrono::milliseconds grace);

namespace testing {
// Lets programs start again after `end_all`.
void reopen();
// How many started programs are waited for now: a program runs a moment
// before its waiter holds it.
std::size_t held();
// Stands in for a thread that got to run only after its waits for the
// streams were over: once a program's end is seen, `late` runs and the waits
// are skipped. Empty (the default) restores them.
void set_late_drain(std::function<void()> late);
}  // namespace testing

}  // namespace corvex::off_main
