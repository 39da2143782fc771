/*
 * Runs start-up steps on the caller's thread until one stops the start or ends the process, and
 * exit steps on a worker thread under one overall time limit. The exit side shares a small locked
 * record through which the worker reports its current step and its end.
 */
#include "shell/sequence.hpp"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

namespace corvex::shell {

SetupResult run_setup(std::span<const SetupStep> steps) {
    SetupResult result;
    for (const auto& step : steps) {
        if (step.built == Built::NotYet || !step.run) {
            result.skipped.push_back(step.what);
            continue;
        }
        auto outcome = step.run();
        if (!outcome) {
            // An ignored failure leaves no trace in the result, not even in `skipped`.
            if (step.on_error == OnError::Ignored) continue;
            result.kind = SetupResult::Kind::Failed;
            result.message = "Failed to setup app: " + outcome.error().message;
            return result;
        }
        if (outcome->then == StepOutcome::Then::EndProcess) {
            result.kind = SetupResult::Kind::EndProcess;
            result.exit_code = outcome->exit_code;
            return result;
        }
    }
    return result;
}

ExitResult run_exit_sequence(std::vector<ExitStep> steps, std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex lock;
        std::condition_variable done_cv;
        bool done = false;
        std::string_view current;
    };
    // Held jointly with the worker, which may outlive this call once detached.
    auto shared = std::make_shared<Shared>();
    std::thread worker([shared, steps = std::move(steps)] {
        for (const auto& step : steps) {
            if (step.built == Built::NotYet || !step.run) continue;
            {
                // Released before the step runs, since the waiter needs this lock to return at the
                // limit.
                std::lock_guard guard(shared->lock);
                shared->current = step.what;
            }
            try {
                step.run();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "exit: %.*s failed: %s\n", static_cast<int>(step.what.size()), step.what.data(),
                             e.what());
            }
        }
        std::lock_guard guard(shared->lock);
        shared->done = true;
        shared->done_cv.notify_all();
    });
    std::unique_lock guard(shared->lock);
    bool finished = shared->done_cv.wait_for(guard, limit, [&] { return shared->done; });
    // Read under the lock. With a 2000 ms limit and steps of 1500 and 1000 ms, `stuck_at` names
    // the second.
    ExitResult result{.finished = finished, .stuck_at = finished ? std::string_view() : shared->current};
    guard.unlock();
    if (finished) {
        worker.join();
    } else {
        worker.detach();
    }
    return result;
}

}  // namespace corvex::shell
