// The single-flight read cache in front of the companion's shared task
// lists and task views. Per key one read runs at a time and other callers of
// the key wait for its answer; a good answer is handed out again while it is
// young (60 s, 15 s when forced); on an outage the last good answer comes
// back marked stale; changes mark a folder's entries outdated; an account
// switch voids everything read under the ended account.
//
// One table for the process: one lock over the map and every slot, one
// condition variable for every waiter. The lock is held only for map work,
// never while a loader runs or a caller waits. Answers are kept as shared
// read-only documents: a hit copies no document; only a stale answer is a new
// one. A loader that throws still clears its key's `running` and wakes the
// waiters; the exception reaches the caller and nothing is stored.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::cloud {

using TaskClock = std::chrono::steady_clock;
using Instant = TaskClock::time_point;
// A cached answer: shared, never changed once made.
using Answer = std::shared_ptr<const Json>;

inline constexpr std::chrono::seconds kFreshFor{60};
inline constexpr std::chrono::seconds kFreshForced{15};
inline constexpr std::chrono::seconds kWaitFor{30};
inline constexpr std::chrono::seconds kGoodFor{86400};
inline constexpr std::size_t kSlotsKept = 512;

struct Slot {
    struct Value {
        Instant at;  // when the read that produced it began
        Answer answer;
    };
    struct Last {
        Instant at;  // when it was handed out
        std::uint64_t gen = 0;  // the slot's generation when that read began
        Answer answer;
    };
    std::optional<Value> value;  // the last good answer ("ok" true)
    std::optional<Last> last;    // the last answer any read handed out
    std::optional<Instant> asked;
    std::uint64_t gen = 0;
    std::uint64_t epoch = 0;
    bool dirty = false;
    bool running = false;
};

// The key of a folder's shared task list at a place (empty alias: this computer).
std::string list_key(std::string_view alias, std::string_view cwd);
// The key of one task view.
std::string show_key(std::string_view alias, std::string_view cwd, std::uint64_t number);

// A fresh answer of `key`, else the answer of one read of `loader` shared by
// every caller of the key. None when an account switch overtook the read
// (nothing was stored; the caller may ask again).
std::optional<Answer> shared_once(const std::string& key, bool force, const std::function<Json()>& loader);

// Whether a failed answer counts as an outage: no string "code", or one of
// "failed", "timeout", "offline", "internal", "unavailable", "rate_limited".
bool outage(const Json& answer);

// The good answer with "stale" {age_s, code, error} set from the failure.
Json stale_of(const Json& good, std::uint64_t age_s, const Json& failed);

// Removes the least recently asked idle slots above 512 (the lock is held).
void prune(std::map<std::string, Slot>& map);

// Marks every slot whose key begins with `prefix` outdated.
void forget_shared(std::string_view prefix);

// Marks this computer's task list and task views of a folder outdated.
void forget_tasks(const std::string& cwd);
// The same for a folder on a host.
void forget_tasks_at(std::string_view host, const std::string& cwd);

// Voids every slot read under the ended account epoch (the shared-task
// caches' forget at an account switch, enlisted before the first read).
void forget_task_epoch(std::uint64_t epoch);

namespace testing {
// Replaces the cache's clock; empty restores the steady clock.
void set_clock(std::function<Instant()> clock);
// Replaces the waiter's timed wait: answers true when woken, false when the
// time ran out. Empty restores the condition variable's own timed wait.
using Wait = std::function<bool(std::condition_variable&, std::unique_lock<std::mutex>&, std::chrono::seconds)>;
void set_wait(Wait wait);
// Runs after every loader returned, before its account check; empty removes it.
void set_after_load(std::function<void()> hook);
// Empties the table.
void clear();
std::size_t slots();
std::optional<Slot> slot(const std::string& key);
}  // namespace testing

}  // namespace corvex::cloud
