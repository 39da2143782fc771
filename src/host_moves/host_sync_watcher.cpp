// The watcher: one detached thread that visits each followed host in turn.
//
// It sleeps on a condition variable so that the exit sequence, which clears
// the targets, can wake it to end at once instead of after its sleep.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host_moves/host_sync.hpp"

namespace corvex::host_sync {

namespace {

using namespace std::chrono_literals;

constexpr auto kBackOff = 60s;
constexpr auto kFetchEvery = 60s;

constexpr auto kJoinBound = 2s;
constexpr std::chrono::milliseconds kPeriod{4000};

struct Wake {
    std::mutex mutex;
    std::condition_variable cv;
    bool woken = false;  // guarded by mutex
    int live = 0;        // watcher threads not yet ended; guarded by mutex
    std::chrono::milliseconds period = kPeriod;
    RoundFn round;  // empty: host_round
};

// Lives for the whole process: a watcher that has not ended by exit still
// waits on it.
Wake& wake() {
    static auto* w = new Wake;
    return *w;
}

std::atomic<bool> g_fail_spawn{false};

// The watcher's pause between cycles; the exit sequence cuts it short.
void pause_cycle() {
    auto& w = wake();
    std::unique_lock lock(w.mutex);
    w.cv.wait_for(lock, w.period, [&] { return w.woken; });
    w.woken = false;
}

RoundFn round_in_use() {
    auto& w = wake();
    std::lock_guard lock(w.mutex);
    if (w.round) return w.round;
    return [](const std::string& alias, const std::vector<std::string>& folders, bool fetch) {
        return host_round(alias, folders, fetch);
    };
}

// Starts the thread; a thread that cannot start leaves `running` clear, so
// the next tick tries again.
bool spawn() {
    try {
        if (g_fail_spawn.load()) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        {
            auto& w = wake();
            std::lock_guard lock(w.mutex);
            w.woken = false;
            ++w.live;
        }
        try {
            std::thread([] {
                watcher();
                auto& w = wake();
                std::lock_guard lock(w.mutex);
                --w.live;
                w.cv.notify_all();
            }).detach();
        } catch (...) {
            auto& w = wake();
            std::lock_guard lock(w.mutex);
            --w.live;
            throw;
        }
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

void set_targets(const std::vector<Target>& targets) {
    std::vector<Target> kept = keep_valid(targets);
    auto lock = shared().lock();
    if (!lock) return;
    (*lock)->targets = std::move(kept);
    if (!(*lock)->targets.empty() && !(*lock)->running) {
        (*lock)->running = true;
        if (!spawn()) (*lock)->running = false;
    }
}

bool watcher_cycle(const RoundFn& round) {
    std::vector<std::pair<std::string, std::vector<std::string>>> work;
    std::map<std::string, std::optional<Time>> fetched;
    std::map<std::string, Time> due;
    {
        auto lock = shared().lock();
        if (!lock) return false;
        Shared& s = **lock;
        if (s.targets.empty()) {
            s.running = false;
            return false;
        }
        for (const auto& t : s.targets) {
            auto it = std::find_if(work.begin(), work.end(), [&](const auto& w) { return w.first == t.alias; });
            if (it == work.end()) {
                work.push_back({t.alias, {}});
                it = work.end() - 1;
            }
            if (std::find(it->second.begin(), it->second.end(), t.remote_root) == it->second.end()) {
                it->second.push_back(t.remote_root);
            }
        }
        for (const auto& [alias, rep] : s.reports) fetched[alias] = rep.fetched_at;
        due = s.due;
    }
    for (const auto& [alias, folders] : work) {
        const Time t = now();
        if (auto d = due.find(alias); d != due.end() && t < d->second) continue;
        auto f = fetched.find(alias);
        const bool fetch = f == fetched.end() || !f->second || t - *f->second >= kFetchEvery;
        auto result = round(alias, folders, fetch);
        auto lock = shared().lock();
        if (!lock) return false;
        Shared& s = **lock;
        if (!result) {
            s.due[alias] = now() + kBackOff;
            s.reports[alias].error = result.error();
            continue;
        }
        HostRep fresh = std::move(*result);
        if (!fetch) {
            if (auto old = s.reports.find(alias); old != s.reports.end()) {
                fresh.fetched_at = old->second.fetched_at;
                fresh.fetch_failed = old->second.fetch_failed;
                for (auto& row : fresh.rows) {
                    for (const auto& was : old->second.rows) {
                        if (was.path == row.path && was.head == row.head) {
                            row.dirty = was.dirty;
                            row.busy = was.busy;
                            break;
                        }
                    }
                }
            }
        }
        s.due.erase(alias);
        s.reports[alias] = std::move(fresh);
    }
    return true;
}

void watcher() {
    while (true) {
        pause_cycle();
        if (!watcher_cycle(round_in_use())) return;
    }
}

void stop_watcher() {
    if (auto lock = shared().lock()) (*lock)->targets.clear();
    auto& w = wake();
    std::unique_lock lock(w.mutex);
    w.woken = true;
    w.cv.notify_all();
    // Joined within a bound: a sleeping watcher ends at once; one in a host
    // round ends when the round does (the host connections close next).
    w.cv.wait_for(lock, kJoinBound, [&] { return w.live == 0; });
}

namespace testing {
void set_watch(std::chrono::milliseconds period, RoundFn round) {
    auto& w = wake();
    std::lock_guard lock(w.mutex);
    w.period = period;
    w.round = std::move(round);
}
void fail_spawn(bool fail) { g_fail_spawn.store(fail); }
void reset() {
    if (auto lock = shared().lock()) (*lock)->targets.clear();
    {
        // A damaged state ends the watcher's cycle as empty targets do.
        auto& w = wake();
        std::unique_lock lock(w.mutex);
        w.woken = true;
        w.cv.notify_all();
        w.cv.wait(lock, [&] { return w.live == 0; });
        w.woken = false;
        w.period = kPeriod;
        w.round = nullptr;
    }
    shared().reset();
    g_fail_spawn.store(false);
    set_clock({});
}
}  // namespace testing

}  // namespace corvex::host_sync
