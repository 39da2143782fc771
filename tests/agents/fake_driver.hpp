// A session driver for tests: records every operation with the thread it ran
// on, answers with set errors, and can hold its stop until released.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agents/drivers.hpp"

namespace corvex::agents::fakes {

// One mutex guards the recorded calls and the stop state, so tests may read them while other
// threads call the driver. `error` and `throws` are read without it, so changing them during a
// call would be a data race.
class FakeDriver : public AgentDriver {
public:
    struct Op {
        std::string what;  // "prompt", "respond", ...
        std::vector<std::string> args;
        std::thread::id thread;
    };

    explicit FakeDriver(std::string id) : m_id(std::move(id)) {}

    std::string_view id() const override { return m_id; }

    Result<StartResult> start(StartRequest request) override {
        // `record` takes the mutex itself and `std::mutex` is not recursive, so it must finish
        // before the lock below. The request is kept even when `error` makes the start fail.
        record("start", {request.ws_session});
        {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(request);
        }
        if (!error.empty()) return fail(error);
        return StartResult{.pid = 7, .agent_session_id = "agent-1"};
    }
    Status prompt(const std::string& session, const std::string& text, const std::vector<std::string>& files) override {
        std::vector<std::string> args{session, text};
        // Files follow the text as separate args: session "s", text "hi" and files "a", "b" are
        // recorded as s, hi, a, b.
        args.insert(args.end(), files.begin(), files.end());
        return answer("prompt", std::move(args));
    }
    Status respond(const std::string& session, const std::string& request_id, const std::string& option_id) override {
        return answer("respond", {session, request_id, option_id});
    }
    Status cancel(const std::string& session) override { return answer("cancel", {session}); }
    Status set_mode(const std::string& session, const std::string& mode) override {
        return answer("set_mode", {session, mode});
    }
    void stop(const std::string& session) override {
        record("stop", {session});
        std::unique_lock lock(m_mutex);
        m_stop_entered = true;
        m_changed.notify_all();
        // Waiting gives up the mutex, so `release_stop`, `ops` and `wait_stop_entered` can run
        // while a stop is held. Only the wait's end raises `m_stops_done`.
        m_changed.wait(lock, [&] { return !hold_stop; });
        m_stops_done++;
        m_changed.notify_all();
    }

    std::vector<Op> ops() const {
        std::lock_guard lock(m_mutex);
        return m_ops;
    }
    // Every request `start` was given, in order.
    std::vector<StartRequest> requests() const {
        std::lock_guard lock(m_mutex);
        return m_requests;
    }
    int count(const std::string& what) const {
        int n = 0;
        // `ops` locks and returns a copy, so this loop must not hold the mutex. Each match adds 1.
        for (const auto& op : ops()) n += op.what == what;
        return n;
    }
    void release_stop() {
        std::lock_guard lock(m_mutex);
        hold_stop = false;
        m_changed.notify_all();
    }
    // False means the limit passed first. The flag is never reset, so after one stop has entered,
    // later waits return true at once.
    bool wait_stop_entered(std::chrono::milliseconds limit) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return m_stop_entered; });
    }
    int stops_done() const {
        std::lock_guard lock(m_mutex);
        return m_stops_done;
    }

    // Set before use: the error text every operation answers, whether
    // operations throw, whether stop waits for `release_stop`.
    std::string error;
    bool throws = false;
    bool hold_stop = false;

private:
    void record(std::string what, std::vector<std::string> args) {
        std::lock_guard lock(m_mutex);
        // The thread id is the caller's, so `record` has to run on the thread under test.
        m_ops.push_back(Op{std::move(what), std::move(args), std::this_thread::get_id()});
    }
    // Recording comes first, so a call that throws or fails still shows in `ops`. `throws` wins
    // over `error` when both are set.
    Status answer(std::string what, std::vector<std::string> args) {
        record(std::move(what), std::move(args));
        if (throws) throw std::runtime_error("driver blew up");
        if (!error.empty()) return fail(error);
        return {};
    }

    std::string m_id;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Op> m_ops;
    std::vector<StartRequest> m_requests;
    bool m_stop_entered = false;
    int m_stops_done = 0;
};

}  // namespace corvex::agents::fakes
