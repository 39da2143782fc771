#include "command/task_pool.hpp"

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace corvex::command {

// Held by the pool and by every thread, so threads outlive a destroyed pool safely.
struct TaskPool::Shared {
    std::mutex mutex;
    std::condition_variable wake;
    // Tasks handed to waiting threads that have not picked them up yet. Never
    // longer than `waiting`: a task is queued only when a thread waits for it.
    std::deque<std::function<void()>> handed;
    std::size_t waiting = 0;
    std::size_t threads = 0;
    bool stopping = false;
    std::chrono::milliseconds idle_timeout;
};

namespace {

void run_guarded(std::function<void()>& task) {
    try {
        task();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "[tasks] a task ended with an exception: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "[tasks] a task ended with an unknown exception\n");
    }
}

}  // namespace

void TaskPool::worker_main(std::shared_ptr<Shared> sh, std::shared_ptr<std::function<void()>> first) {
    run_guarded(*first);
    first.reset();
    std::unique_lock lock(sh->mutex);
    for (;;) {
        if (!sh->handed.empty()) {
            auto task = std::move(sh->handed.front());
            sh->handed.pop_front();
            lock.unlock();
            run_guarded(task);
            task = nullptr;  // release captures before taking the lock again
            lock.lock();
            continue;
        }
        if (sh->stopping) break;
        ++sh->waiting;
        bool woke = sh->wake.wait_for(lock, sh->idle_timeout,
                                      [&] { return !sh->handed.empty() || sh->stopping; });
        --sh->waiting;
        if (!woke) break;
    }
    --sh->threads;
}

TaskPool::TaskPool(std::chrono::milliseconds idle_timeout) : m_shared(std::make_shared<Shared>()) {
    m_shared->idle_timeout = idle_timeout;
}

TaskPool::~TaskPool() {
    std::lock_guard lock(m_shared->mutex);
    m_shared->stopping = true;
    m_shared->wake.notify_all();
}

TaskPool& TaskPool::shared() {
    // Leaked on purpose: detached threads may still use it during exit.
    static TaskPool* pool = new TaskPool();
    return *pool;
}

Status TaskPool::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(m_shared->mutex);
        if (m_shared->waiting > m_shared->handed.size()) {
            m_shared->handed.push_back(std::move(task));
            m_shared->wake.notify_one();
            return {};
        }
        ++m_shared->threads;
    }
    // Shared, so that the task is not lost with a thread that fails to start.
    auto holder = std::make_shared<std::function<void()>>(std::move(task));
    try {
        std::thread(worker_main, m_shared, holder).detach();
    } catch (const std::system_error& e) {
        std::lock_guard lock(m_shared->mutex);
        --m_shared->threads;
        return fail("The app could not start a thread for this task. Close some sessions, then try again.",
                    e.what());
    }
    return {};
}

std::size_t TaskPool::threads() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->threads;
}

std::size_t TaskPool::idle() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->waiting - m_shared->handed.size();
}

}  // namespace corvex::command
