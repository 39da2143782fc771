// A wiring slot: a part of the app that a folder below calls and a folder
// above provides. The folder below owns the slot and names a stand-in for it;
// app/'s wiring (`app::wire`) fills every slot once at start-up, and nothing
// else does. A stand-in that stands for a policy refuses with a sentence, so
// that a part never wired cannot run unguarded.
//
// Test seams (clocks, limits, before/after hooks) are no slots: they are
// plain parameters or a folder's own small setter.
#pragma once

#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace corvex {

// What every slot of the process answers about itself: its name (the folder
// and the slot, as layers.txt lists it) and whether it has been filled.
class SlotBase {
public:
    SlotBase(const SlotBase&) = delete;
    SlotBase& operator=(const SlotBase&) = delete;

    [[nodiscard]] std::string_view name() const { return m_name; }
    [[nodiscard]] virtual bool filled() const = 0;

protected:
    explicit SlotBase(std::string_view name) : m_name(name) {
        std::lock_guard lock(list_mutex());
        all().push_back(this);
    }
    virtual ~SlotBase() {
        std::lock_guard lock(list_mutex());
        std::erase(all(), this);
    }

private:
    friend std::vector<const SlotBase*> slots();
    static std::vector<const SlotBase*>& all() {
        static std::vector<const SlotBase*> list;
        return list;
    }
    static std::mutex& list_mutex() {
        static std::mutex m;
        return m;
    }

    std::string_view m_name;
};

// Every slot linked into this program, in no particular order.
inline std::vector<const SlotBase*> slots() {
    std::lock_guard lock(SlotBase::list_mutex());
    return SlotBase::all();
}

// `T` is copied out under the lock, so it should be cheap to copy: a
// `std::function`, a `std::shared_ptr` or a small struct of them.
//
// A slot's state is never freed: slots are namespace-scope objects, and a
// thread still running while the process exits (a terminal's reader, a
// protocol connection's) may read one after static destruction began.
template <class T>
class Slot final : public SlotBase {
public:
    Slot(std::string_view name, T stand_in) : SlotBase(name), m_state(new State{{}, stand_in, stand_in, false}) {}

    // The filled value, or the stand-in while unfilled.
    [[nodiscard]] T get() const {
        std::lock_guard lock(m_state->mutex);
        return m_state->value;
    }

    void fill(T value) {
        std::lock_guard lock(m_state->mutex);
        m_state->value = std::move(value);
        m_state->filled = true;
    }

    // Back to the stand-in (for tests that wire a part of their own).
    void reset() {
        std::lock_guard lock(m_state->mutex);
        m_state->value = m_state->stand_in;
        m_state->filled = false;
    }

    [[nodiscard]] bool filled() const override {
        std::lock_guard lock(m_state->mutex);
        return m_state->filled;
    }

private:
    struct State {
        std::mutex mutex;
        const T stand_in;
        T value;
        bool filled;
    };
    State* const m_state;
};

}  // namespace corvex
