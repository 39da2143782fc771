// A value behind one mutex that becomes damaged for good when an exception
// leaves a critical section.
//
// Process-wide registries must not be trusted after an operation failed half
// way through a change (an allocation failure while inserting, say): the map
// may be left in a state no caller expects. `lock()` answers none from then
// on, and each registry decides what a damaged registry means for its callers.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace corvex {

template <class T>
class Poisonable {
public:
    // Access to the value while the mutex is held. Destroyed during stack
    // unwinding, it marks its owner damaged.
    class Lock {
    public:
        Lock(Lock&& other) noexcept = default;
        Lock& operator=(Lock&&) = delete;
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;
        ~Lock() {
            if (m_guard.owns_lock() && std::uncaught_exceptions() > m_exceptions) m_owner->m_poisoned = true;
        }

        T& operator*() { return m_owner->m_value; }
        T* operator->() { return &m_owner->m_value; }

    private:
        friend class Poisonable;
        explicit Lock(Poisonable* owner)
            : m_owner(owner), m_guard(owner->m_mutex), m_exceptions(std::uncaught_exceptions()) {}

        Poisonable* m_owner;
        std::unique_lock<std::mutex> m_guard;
        int m_exceptions;
    };

    Poisonable() = default;
    explicit Poisonable(T value) : m_value(std::move(value)) {}
    Poisonable(const Poisonable&) = delete;
    Poisonable& operator=(const Poisonable&) = delete;

    // The value under the mutex, or none (with the mutex released again) when
    // an earlier holder failed inside.
    std::optional<Lock> lock() {
        Lock held(this);
        if (m_poisoned) return std::nullopt;
        return std::optional<Lock>(std::move(held));
    }

    // Replaces the value and makes it sound again: a fresh start for each
    // test of a registry's users, never a repair of a damaged registry.
    void reset(T value = T{}) {
        std::lock_guard guard(m_mutex);
        m_value = std::move(value);
        m_poisoned = false;
    }

private:
    std::mutex m_mutex;
    bool m_poisoned = false;  // guarded by m_mutex
    T m_value;
};

}  // namespace corvex
