// The one guard that keeps cloud-backed caches from mixing two signed-in
// accounts. A process-wide account epoch grows by one at every account
// switch that a status read of this computer shows; every cached value
// records the epoch it was read under and is stored only while that epoch is
// current; and a switch tells every cache, in a fixed order, to forget what
// it read under the ended epoch.
//
// Lock order: SEEN (held by `observe` through the forgets of a switch) is
// always taken before a cache's lock, never after; `keep` takes only the
// cache's lock, and no cache lock is held while a status is read. The lock
// of the forget slots is taken alone: nothing is called or locked under it.
//
// The owners of the caches (the cloud's own, and those in other folders)
// fill their slot themselves (`enlist`) before they first keep a value: this library is
// static, so a registration at static initialisation in an object file
// nobody references would never run, and a cache that never kept anything
// has nothing to forget.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::account_scope {

using Clock = std::chrono::steady_clock;

// The current epoch (0 at start).
std::uint64_t epoch();
// Whether `e` is still the current epoch.
bool current(std::uint64_t e);

// The account identity of a raw status document: up to four parts
// "k=" + 12 hex digits of BLAKE3("corvex-account/2" k 0x1F value) in the order
// i, o, s, u, joined by ";"; none unless `connected` is true and at least one
// value is present.
std::optional<std::string> digest(const Json& status);

// The (key, value) parts of an identity text; a text without any "k=v" part
// is one part with an empty key and the whole text.
std::vector<std::pair<std::string, std::string>> parts(std::string_view identity);

// What `observe` answers: whether the read is still current, and the epoch
// under which its card may be stored.
struct Observed {
    bool current = false;
    std::uint64_t epoch = 0;
    bool operator==(const Observed&) const = default;
};

// Compares the account a card of this computer shows with the last one seen
// and, on a switch, advances the epoch and forgets every cache's values of
// the ended one. The first counted status never switches.
Observed observe(const Json& card, std::uint64_t started);

// The answer of a read overtaken by account switches: {"ok": false,
// "available": false, "code": "account_changed"} with the members of `empty`
// set over it.
Json changed(const Json& empty);

// The forget slots, in the order a switch calls them. An owner fills its
// slot before it first keeps a value; an empty slot does nothing.
enum class Slot {
    Cloud,          // the status cache
    Tasks,          // the shared-task caches
    Members,
    SyncState,
    Usage,
    Knowledge,
    PlanUpdates,
    Presence,
    GatewayState,
    ModelsCatalog,
    Docs,
    Graph,
};
inline constexpr std::size_t kSlots = 12;
void set_forget(Slot slot, std::function<void(std::uint64_t)> forget);

// An owner's forget of what it read under an ended epoch.
using Forget = void (*)(std::uint64_t);
// Fills `slot` with `forget` when it is empty; once filled, a call costs one
// atomic load. Call it before the value is stored (a switch between the two
// then still finds the slot filled), holding no lock.
void enlist(Slot slot, Forget forget);

// A switch: the epoch grows by one, then every slot forgets the ended epoch
// in order. Answers the new epoch. Called by `observe` under SEEN; callable
// alone by owners' tests.
std::uint64_t advance();

// A result of `read`: the loader's value (or the fallback), whether it may be
// stored, and the epoch it was read under.
template <class V>
struct Scoped {
    V value;
    bool fresh = false;
    std::uint64_t epoch = 0;
};

// Runs `loader` under the epoch; when a switch overtakes it, once more; when
// a switch overtakes that too, answers `fallback`, not fresh.
template <class V>
Scoped<V> read(const std::function<V()>& loader, const V& fallback) {
    for (int run = 0; run < 2; ++run) {
        const std::uint64_t e = epoch();
        V value = loader();
        if (current(e)) return Scoped<V>{std::move(value), true, e};
    }
    return Scoped<V>{fallback, false, epoch()};
}

// An account-scoped cache from a text key to a value, behind its own lock,
// optionally bounded (the oldest stored entry leaves first). With a sweep
// age, every store first drops the entries that can no longer serve (an
// ended epoch, or that age reached), so a cache keyed by pages or projects
// keeps only what it can answer from. With an owner, every store first
// enlists the owner's forget in its slot.
template <class V>
class Cache {
public:
    struct Entry {
        V value;
        Clock::time_point at;
        std::uint64_t epoch = 0;
        std::uint32_t failures = 0;
    };

    // The slot a cache's owner fills and the forget it fills it with.
    struct Owner {
        Slot slot;
        Forget forget;
    };

    explicit Cache(std::size_t bound = 0, std::optional<std::chrono::seconds> sweep_age = std::nullopt)
        : m_bound(bound), m_sweep_age(sweep_age) {}
    explicit Cache(Owner owner, std::size_t bound = 0, std::optional<std::chrono::seconds> sweep_age = std::nullopt)
        : m_owner(owner), m_bound(bound), m_sweep_age(sweep_age) {}

    // Stores `value` under `key` only while `e` is current (checked under the
    // cache's lock); answers whether it stored it.
    bool keep(std::uint64_t e, const std::string& key, V value, std::uint32_t failures = 0) {
        if (m_owner) enlist(m_owner->slot, m_owner->forget);
        std::lock_guard lock(m_mutex);
        if (!current(e)) return false;
        if (m_sweep_age) {
            const auto t = now();
            std::erase_if(m_entries, [&](const auto& item) {
                return !current(item.second.epoch) ||
                       std::chrono::duration_cast<std::chrono::seconds>(t - item.second.at) >= *m_sweep_age;
            });
        }
        if (m_bound > 0 && !m_entries.contains(key) && m_entries.size() >= m_bound) {
            auto oldest = m_entries.begin();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (it->second.at < oldest->second.at) oldest = it;
            }
            m_entries.erase(oldest);
        }
        m_entries.insert_or_assign(key, Entry{std::move(value), now(), e, failures});
        return true;
    }

    // A copy of the entry under `key` when its epoch is current and it is
    // younger than `age` (whole seconds up to `age` - 1).
    std::optional<V> fresh(const std::string& key, std::chrono::seconds age) const {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end() || !current(it->second.epoch)) return std::nullopt;
        if (std::chrono::duration_cast<std::chrono::seconds>(now() - it->second.at) >= age) return std::nullopt;
        return it->second.value;
    }

    // Drops every entry read under `e`.
    void forget(std::uint64_t e) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [e](const auto& item) { return item.second.epoch == e; });
    }

    void clear() {
        std::lock_guard lock(m_mutex);
        m_entries.clear();
    }

    std::size_t size() const {
        std::lock_guard lock(m_mutex);
        return m_entries.size();
    }
    bool holds(const std::string& key) const {
        std::lock_guard lock(m_mutex);
        return m_entries.contains(key);
    }
    // A copy of the entry under `key`, of any epoch and age.
    std::optional<Entry> entry(const std::string& key) const {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end()) return std::nullopt;
        return it->second;
    }

    // The clock of every cache (tests move it).
    static Clock::time_point now();

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
    std::optional<Owner> m_owner;
    std::size_t m_bound;
    std::optional<std::chrono::seconds> m_sweep_age;
};

namespace testing {
// Replaces the clock of the caches; empty restores the steady clock.
void set_clock(std::function<Clock::time_point()> clock);
Clock::time_point clock_now();
// Forgets what was seen (back to none yet); the epoch stays.
void reset_seen();
}  // namespace testing

template <class V>
Clock::time_point Cache<V>::now() {
    return testing::clock_now();
}

// The plan-updates document's answer text for a project root: the service's
// "cloud.plan.updates" (project_root, 25 s), else
// `cor-vex cloud plan updates --json --project-root ROOT` in the home folder;
// when that run fails, the failure document {"ok": false, "available":
// false, "error"} instead of a text.
struct PlanAnswer {
    std::optional<std::string> text;
    Json failure;
};
PlanAnswer plan_updates_answer(const std::string& root);
// The plan-updates cache: at most 32 roots.
inline constexpr std::size_t kPlanRoots = 32;

}  // namespace corvex::account_scope
