// Threads for asynchronous work that must never wait behind other work.
//
// A task starts at once: on an idle thread of the pool when one is waiting,
// otherwise on a new thread. There is no queue of pending tasks and no limit
// on how many run together, so a slow task never delays another. Threads that
// stay idle for a while end on their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

#include "base/error.hpp"

namespace corvex::command {

class TaskPool {
public:
    explicit TaskPool(std::chrono::milliseconds idle_timeout = std::chrono::seconds(30));
    // Running tasks finish on their threads; idle threads end.
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // The process-wide pool. It is never destroyed, so its threads may run
    // until the process ends.
    static TaskPool& shared();

    // Starts `task`. Fails only when no thread is idle and the system refuses
    // a new one; the task is then not run. An exception that escapes the task
    // is logged on stderr and ends only that task.
    [[nodiscard]] Status spawn(std::function<void()> task);

    // Threads alive now (running or idle).
    std::size_t threads() const;
    // Threads waiting for a task now.
    std::size_t idle() const;

private:
    struct Shared;
    static void worker_main(std::shared_ptr<Shared> shared, std::shared_ptr<std::function<void()>> first);

    std::shared_ptr<Shared> m_shared;
};

}  // namespace corvex::command
