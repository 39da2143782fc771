// Work that may block (a driver writing to its agent and waiting for the
// answer, ending a process tree) runs here, off the thread that asked for it.
//
// For now each job gets a thread of its own; this is the one place to change
// when the shell offers a shared pool for blocking work.
#pragma once

#include <exception>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "error.hpp"

namespace corvex::agents::blocking {

// The text of a job that ended abnormally.
inline Error job_failure(std::string_view what) {
    return Error(fmt::format("The background task failed: {}", what));
}

// Runs `job` on a worker thread and waits for its outcome. A job that throws
// answers the failure's text; so does a job that could not be started.
template <class T>
Result<T> run(std::function<Result<T>()> job) {
    std::promise<Result<T>> done;
    std::future<Result<T>> outcome = done.get_future();
    try {
        std::thread([job = std::move(job), done = std::move(done)]() mutable {
            try {
                done.set_value(job());
            } catch (const std::exception& e) {
                done.set_value(std::unexpected(job_failure(e.what())));
            } catch (...) {
                done.set_value(std::unexpected(job_failure("unknown error")));
            }
        }).detach();
    } catch (const std::exception& e) {
        return std::unexpected(job_failure(e.what()));
    }
    return outcome.get();
}

// Starts `job` on a worker thread and returns at once. Failures inside the job
// are swallowed: the caller has already answered.
void detach(std::function<void()> job);

}  // namespace corvex::agents::blocking
