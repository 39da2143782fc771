// Work that may block (a driver writing to its agent and waiting for the
// answer, ending a process tree) runs here, off the thread that asked for it.
//
// Jobs run on the app's task pool (a job starts at once, never queued behind
// another); this is the one place to change for a dedicated blocking pool.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"

namespace corvex::agents::blocking {

// The text of a job that ended abnormally.
inline Error job_failure(std::string_view what) {
    return Error(fmt::format("The background task failed: {}", what));
}

// Starts `task` on a worker thread; fails when no thread can be had.
[[nodiscard]] Status start(std::function<void()> task);

// Runs `job` on a worker thread and waits for its outcome. A job that throws
// answers the failure's text; so does a job that could not be started.
template <class T>
Result<T> run(std::function<Result<T>()> job) {
    auto done = std::make_shared<std::promise<Result<T>>>();
    std::future<Result<T>> outcome = done->get_future();
    Status started = start([job = std::move(job), done] {
        try {
            done->set_value(job());
        } catch (const std::exception& e) {
            done->set_value(std::unexpected(job_failure(e.what())));
        } catch (...) {
            done->set_value(std::unexpected(job_failure("unknown error")));
        }
    });
    if (!started) return std::unexpected(job_failure(started.error().message));
    return outcome.get();
}

// Starts `job` on a worker thread and returns at once. Failures inside the job
// are swallowed: the caller has already answered.
void detach(std::function<void()> job);

}  // namespace corvex::agents::blocking
