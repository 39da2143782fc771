// The start-up and exit sequences as tables of steps run in a fixed order.
//
// Each step names what it does and the module that implements it. A step
// whose module is not built yet is listed all the same (built = NotYet) and
// skipped, so the order is written down once and filled in as modules land.
#pragma once

#include <chrono>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace corvex::shell {

enum class Built { Yes, NotYet };

// What a failing start-up step does to the start.
enum class OnError { StopsStart, Ignored };

// What the start does after a step: go on, or end the process now with a
// code (a second copy that gives way, say).
struct StepOutcome {
    enum class Then { GoOn, EndProcess } then = Then::GoOn;
    int exit_code = 0;
    static StepOutcome go_on() { return {}; }
    static StepOutcome end_process(int code) { return {Then::EndProcess, code}; }
};

struct SetupStep {
    std::string_view what;
    std::string_view owner;  // the module that implements the step
    Built built = Built::Yes;
    OnError on_error = OnError::StopsStart;
    std::function<Result<StepOutcome>()> run;
};

struct SetupResult {
    enum class Kind { Done, EndProcess, Failed } kind = Kind::Done;
    int exit_code = 0;
    std::string message;                   // for Failed: "Failed to setup app: " + the error
    std::vector<std::string_view> skipped;  // the steps not built yet, in order
};

// Runs the built steps in order, each to its end. The first failing step that
// stops the start ends the run with "Failed to setup app: " and its error; an
// ignored failure goes on; a step that ends the process ends the run. Steps
// after the end do not run.
SetupResult run_setup(std::span<const SetupStep> steps);

struct ExitStep {
    std::string_view what;
    std::string_view owner;
    Built built = Built::Yes;
    std::function<void()> run;
};

struct ExitResult {
    bool finished = true;     // false when the time limit ended the wait
    std::string_view stuck_at;  // the step that was running at the limit
};

// Runs the built steps in order on a thread of its own and waits for them at
// most `limit` overall, so quitting never hangs on one of them. At the limit
// the thread is left running and the result names the step it was in; the
// caller should then end the process at once rather than return from main.
ExitResult run_exit_sequence(std::vector<ExitStep> steps, std::chrono::milliseconds limit);

}  // namespace corvex::shell
