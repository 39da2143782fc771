#include "agents/blocking.hpp"

#include <cstdio>

#include "command/task_pool.hpp"

namespace corvex::agents::blocking {

Status start(std::function<void()> task) { return command::TaskPool::shared().spawn(std::move(task)); }

void detach(std::function<void()> job) {
    auto body = [job = std::move(job)] {
        try {
            job();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "background task failed: %s\n", e.what());
        } catch (...) {
            std::fputs("background task failed\n", stderr);
        }
    };
    // No thread to be had: do the work here rather than not at all.
    if (!start(body)) body();
}

}  // namespace corvex::agents::blocking
