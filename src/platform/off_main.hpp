// Outside programs whose answer is needed within a time limit.
#pragma once

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "platform/process.hpp"

namespace corvex::off_main {

struct Output {
    process::ExitStatus status;
    std::string out;  // standard output, undecoded
    std::string err;  // standard error, undecoded
};

// Runs `command` with empty stdin (or the descriptor it names as stdin), collecting both output streams without
// blocking on either however much the program writes. A non-zero exit is an
// ordinary Output. Errors: the start error's text; "timed out after N s" (N the
// limit in whole seconds rounded up) when the limit is reached, in which case
// the program's whole process group is ended (TERM, then KILL) and reaped.
// After a normal end, a stream that a descendant still holds open is waited
// for up to 500 ms twice and then given as read so far.
// Blocks the calling thread: call it from the blocking pool or a worker.
[[nodiscard]] Result<Output> output_within(process::Command command,
                                           std::chrono::nanoseconds limit);

// "timed out after N s", N the limit's whole seconds rounded up.
std::string timed_out_text(std::chrono::nanoseconds limit);

// Ends the child's process group and waits until the child is gone.
void stop(process::Child& child);

}  // namespace corvex::off_main
