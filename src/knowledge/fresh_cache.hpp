// A short-lived, account-scoped cache of answers keyed by text, bounded in
// size. An entry serves while it is younger than the cache's age and was
// read under the account epoch that is still current; it is stored only
// while the epoch it was read under is current (checked under the lock).
//
// Unlike a map that only grows, every store first drops the entries that can
// no longer be served (too old, or of an ended epoch) and then, when the map
// is still full, the oldest entry, so browsing many pages or projects keeps
// at most `kFreshEntries` answers. The lock is held only to look up, store
// or remove; no companion call runs under it. Times come from the account
// scope's clock, which tests move.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/account_scope.hpp"

namespace corvex::knowledge {

inline constexpr std::size_t kFreshEntries = 256;

template <class V>
class FreshCache {
public:
    explicit FreshCache(std::chrono::seconds age, std::size_t bound = kFreshEntries) : m_age(age), m_bound(bound) {}

    // Stores `value` under `key` when `epoch` is current; whether it did.
    bool keep(std::uint64_t epoch, const std::string& key, V value) {
        std::lock_guard lock(m_mutex);
        if (!account_scope::current(epoch)) return false;
        const auto now = account_scope::testing::clock_now();
        std::erase_if(m_entries, [&](const auto& item) { return item.first != key && !serves(item.second, now); });
        if (!m_entries.contains(key) && m_entries.size() >= m_bound) {
            auto oldest = m_entries.begin();
            for (auto it = m_entries.begin(); it != m_entries.end(); ++it) {
                if (it->second.at < oldest->second.at) oldest = it;
            }
            m_entries.erase(oldest);
        }
        m_entries.insert_or_assign(key, Entry{std::move(value), now, epoch});
        return true;
    }

    // A copy of the entry under `key` while it serves.
    std::optional<V> fresh(const std::string& key) const {
        std::lock_guard lock(m_mutex);
        auto it = m_entries.find(key);
        if (it == m_entries.end() || !serves(it->second, account_scope::testing::clock_now())) return std::nullopt;
        return it->second.value;
    }

    // Drops every entry read under `epoch`.
    void forget(std::uint64_t epoch) {
        std::lock_guard lock(m_mutex);
        std::erase_if(m_entries, [epoch](const auto& item) { return item.second.epoch == epoch; });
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

private:
    struct Entry {
        V value;
        account_scope::Clock::time_point at;
        std::uint64_t epoch = 0;
    };

    // Whole seconds since the store below the age, under the current epoch.
    bool serves(const Entry& e, account_scope::Clock::time_point now) const {
        return account_scope::current(e.epoch) &&
               std::chrono::duration_cast<std::chrono::seconds>(now - e.at) < m_age;
    }

    mutable std::mutex m_mutex;
    std::map<std::string, Entry> m_entries;
    std::chrono::seconds m_age;
    std::size_t m_bound;
};

}  // namespace corvex::knowledge
