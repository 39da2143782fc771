/*
 * Shares task answers between callers: one slot for each key holds the last good answer, the last
 * result and whether a read is running. shared_once serves a fresh value, waits for a running read
 * or runs the loader itself, with the table's mutex released while it loads. The forget functions
 * mark slots dirty and raise their generation, which is how a read already under way learns that
 * its answer may be out of date. Slots also follow the account epoch, and an answer read across an
 * account change is dropped.
 */
#include "cloud/task_cache.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

#include "cloud/account_scope.hpp"

namespace corvex::cloud {
namespace {

// SLOTS: lives for the whole process, so a worker still reading at exit
// never touches a destroyed slot_table.
struct SlotTable {
    std::mutex mutex;
    // One condition variable serves all keys, so a waiter can be woken by the end of another key's
    // read and must look at its own slot again.
    std::condition_variable woken;
    std::map<std::string, Slot> map;
};

SlotTable& slot_table() {
    static auto* t = new SlotTable();
    return *t;
}

// Guards the three hooks below. Each is copied under this mutex and called after its release, so a
// hook may itself set hooks. It is also taken while the table's mutex is held, so code holding it
// must not lock the table.
std::mutex g_slot_hooks_mutex;
std::function<Instant()> g_slot_clock;
testing::Wait g_slot_wait;
std::function<void()> g_slot_after_load;

Instant slot_now() {
    std::function<Instant()> clock;
    {
        std::lock_guard lock(g_slot_hooks_mutex);
        clock = g_slot_clock;
    }
    return clock ? clock() : TaskClock::now();
}

// True when woken, false when the time ran out.
bool slot_wait(std::unique_lock<std::mutex>& lock, std::chrono::seconds limit) {
    testing::Wait wait;
    {
        std::lock_guard hooks(g_slot_hooks_mutex);
        wait = g_slot_wait;
    }
    if (wait) return wait(slot_table().woken, lock, limit);
    // Waits without a condition, so a spurious wake-up also counts as woken; shared_once allows
    // for that by checking the slot again.
    return slot_table().woken.wait_for(lock, limit) == std::cv_status::no_timeout;
}

void slot_after_load() {
    std::function<void()> hook;
    {
        std::lock_guard lock(g_slot_hooks_mutex);
        hook = g_slot_after_load;
    }
    if (hook) hook();
}

// Whole seconds since `at`; a fraction does not count, and an instant in the
// future is no age at all.
std::uint64_t slot_age(Instant at, Instant at_now) {
    if (at_now <= at) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(at_now - at).count());
}

// A slot read under an epoch that has ended holds nothing of use.
void slot_follow_epoch(Slot& slot, std::uint64_t current) {
    // Drops both answers when the epoch differs but leaves `dirty` and `gen` alone, as a forget
    // made meanwhile must still count.
    if (slot.epoch == current) return;
    slot.value.reset();
    slot.last.reset();
    slot.epoch = current;
}

// Clears `running` of its key and wakes every waiter, however the read ended.
class SlotRunning {
public:
    explicit SlotRunning(const std::string& key) : m_key(key) {}
    ~SlotRunning() {
        {
            std::lock_guard lock(slot_table().mutex);
            // Uses find, not operator[], so that a slot removed in the meantime is not created
            // anew. The lock is released before the waiters are woken, so they can take it at
            // once.
            if (auto it = slot_table().map.find(m_key); it != slot_table().map.end()) it->second.running = false;
        }
        slot_table().woken.notify_all();
    }
    SlotRunning(const SlotRunning&) = delete;
    SlotRunning& operator=(const SlotRunning&) = delete;

private:
    // A reference, so the key must outlive the guard; in shared_once it is the caller's argument.
    const std::string& m_key;
};

std::string slot_key(std::string_view kind, std::string_view alias, std::string_view cwd) {
    std::string key(kind);
    // A NUL byte parts the fields, so alias "a" with folder "bc" and alias "ab" with folder "c"
    // give different keys.
    key += '\0';
    key += alias;
    key += '\0';
    key += cwd;
    return key;
}

bool slot_ok(const Json& answer, const char* name) {
    if (!answer.is_object()) return false;
    auto it = answer.find(name);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::string list_key(std::string_view alias, std::string_view cwd) { return slot_key("tasks", alias, cwd); }

std::string show_key(std::string_view alias, std::string_view cwd, std::uint64_t number) {
    std::string key = slot_key("show", alias, cwd);
    key += '#';
    key += std::to_string(number);
    return key;
}

// Tells a failure to answer from a real refusal. An answer that is no object or has no code text
// counts as an outage, and so may be covered by an older good answer.
bool outage(const Json& answer) {
    if (!answer.is_object()) return true;
    auto code = answer.find("code");
    if (code == answer.end() || !code->is_string()) return true;
    static constexpr std::string_view kOutages[] = {"failed",      "timeout",     "offline",
                                                    "internal",    "unavailable", "rate_limited"};
    const auto& word = code->get_ref<const std::string&>();
    return std::ranges::find(kOutages, std::string_view(word)) != std::end(kOutages);
}

Json stale_of(const Json& good, std::uint64_t age_s, const Json& failed) {
    // The good answer is copied, because the original may be shared with other callers and must
    // stay unchanged.
    Json answer = good;
    Json stale = Json::object();
    stale["age_s"] = age_s;
    auto code = failed.is_object() ? failed.find("code") : failed.end();
    stale["code"] = failed.is_object() && code != failed.end() && code->is_string() ? *code : Json("unavailable");
    auto error = failed.is_object() ? failed.find("error") : failed.end();
    stale["error"] =
        failed.is_object() && error != failed.end() && error->is_string() ? *error : Json("Corvex could not answer.");
    answer["stale"] = std::move(stale);
    return answer;
}

void prune(std::map<std::string, Slot>& map) {
    if (map.size() <= kSlotsKept) return;
    struct Idle {
        std::optional<Instant> asked;
        const std::string* key;
    };
    std::vector<Idle> idle;
    for (const auto& [key, slot] : map) {
        // A slot with a running read is never dropped, so the map can stay above the limit when
        // too few slots are idle.
        if (!slot.running) idle.push_back({slot.asked, &key});
    }
    // A missing `asked` sorts first (nullopt < any instant), ties by the key's bytes.
    std::ranges::stable_sort(idle, [](const Idle& a, const Idle& b) {
        if (a.asked != b.asked) return a.asked < b.asked;
        return *a.key < *b.key;
    });
    const std::size_t drop = std::min(map.size() - kSlotsKept, idle.size());
    // The keys are copied because `idle` points at keys inside the map, and erasing an entry
    // destroys its key.
    std::vector<std::string> keys;
    keys.reserve(drop);
    for (std::size_t i = 0; i < drop; ++i) keys.push_back(*idle[i].key);
    for (const auto& key : keys) map.erase(key);
}

// Gives nothing when the account changed during this caller's own read. If the loader throws, the
// guard still clears `running` and wakes the waiters.
std::optional<Answer> shared_once(const std::string& key, bool force, const std::function<Json()>& loader) {
    account_scope::enlist(account_scope::Slot::Tasks, &forget_task_epoch);
    SlotTable& t = slot_table();
    const Instant t0 = slot_now();
    std::unique_lock lock(t.mutex);
    // Pruned before the new slot is added, so the slot about to be used cannot be the one dropped.
    if (!t.map.contains(key)) prune(t.map);
    // The generation at the time of asking. If a read began at 3 and a forget has since raised it
    // to 4, this caller sees 4 and will not accept that read's result.
    const std::uint64_t seen = t.map[key].gen;
    const std::uint64_t window = static_cast<std::uint64_t>((force ? kFreshForced : kFreshFor).count());

    for (bool read = false; !read;) {
        // Looked up again on every round, since the mutex is released during a wait and the slot
        // may have been pruned by then.
        Slot& slot = t.map[key];
        slot.asked = slot_now();
        slot_follow_epoch(slot, account_scope::epoch());
        if (slot.value && !slot.dirty && slot_age(slot.value->at, slot_now()) < window) return slot.value->answer;
        if (!slot.running) break;
        for (;;) {
            const bool woken = slot_wait(lock, kWaitFor);
            auto it = t.map.find(key);
            if (it != t.map.end()) {
                slot_follow_epoch(it->second, account_scope::epoch());
                const auto& last = it->second.last;
                // A result is shared, even a failed one, if it was finished no earlier than this
                // caller asked and its read began at or after the generation seen.
                if (last && last->at >= t0 && last->gen >= seen) return last->answer;
            }
            if (woken) break;
            // The other read may still run; after 30 s this caller reads itself.
            read = true;
            break;
        }
    }

    Slot& slot = t.map[key];
    slot.running = true;
    // Remembered before the mutex is released, to be compared with the generation after the load.
    const std::uint64_t g0 = slot.gen;
    lock.unlock();

    // Declared before `relock`, so it is destroyed after it: the mutex is free again when the
    // guard's destructor locks it. The other order would deadlock.
    SlotRunning guard(key);
    const Instant t1 = slot_now();
    const std::uint64_t e0 = account_scope::epoch();
    Json v = loader();
    slot_after_load();

    std::unique_lock relock(t.mutex);
    // The answer belongs to the account that was left, so nothing is stored.
    if (account_scope::epoch() != e0) return std::nullopt;
    Slot& done = t.map[key];
    slot_follow_epoch(done, account_scope::epoch());
    const std::uint64_t g1 = done.gen;
    const Instant at_end = slot_now();
    // A value past kGoodFor is removed first, so it cannot be shown as a stale answer below.
    if (done.value && slot_age(done.value->at, at_end) >= static_cast<std::uint64_t>(kGoodFor.count()))
        done.value.reset();
    Answer result;
    if (slot_ok(v, "ok")) {
        // The companion's own stale answer is good to show but not fresh:
        // stored dirty, so the next call (a Refresh) reads again.
        const auto stale = v.is_object() ? v.find("stale") : v.end();
        const bool companion_stale = v.is_object() && stale != v.end() && stale->is_object();
        result = std::make_shared<const Json>(std::move(v));
        // Dated from before the load, so the time the loader took counts towards the value's age.
        done.value = Slot::Value{t1, result};
        if (companion_stale) done.dirty = true;
        else if (g1 == g0) done.dirty = false;
    } else if (done.value && outage(v)) {
        // The older good answer is shown with its age and the failure's code. It is not stored as
        // a new value, so its age keeps growing.
        result = std::make_shared<const Json>(stale_of(*done.value->answer, slot_age(done.value->at, at_end), v));
    } else {
        result = std::make_shared<const Json>(std::move(v));
    }
    // Stored for failures as well, with the generation the read began at, so waiters can judge
    // whether the result serves them.
    done.last = Slot::Last{slot_now(), g0, result};
    return result;
}

void forget_shared(std::string_view prefix) {
    std::lock_guard lock(slot_table().mutex);
    for (auto& [key, slot] : slot_table().map) {
        if (std::string_view(key).starts_with(prefix)) {
            // The value stays in place, as it can still cover an outage; it just no longer counts
            // as fresh.
            slot.dirty = true;
            ++slot.gen;
        }
    }
}

void forget_tasks(const std::string& cwd) { forget_tasks_at("", cwd); }

void forget_tasks_at(std::string_view host, const std::string& cwd) {
    forget_shared(list_key(host, cwd));
    // Ending the prefix in "#" takes in every task number of this folder.
    forget_shared(slot_key("show", host, cwd) + "#");
}

void forget_task_epoch(std::uint64_t epoch) {
    std::lock_guard lock(slot_table().mutex);
    for (auto& [key, slot] : slot_table().map) {
        // Slots that already follow another epoch are left alone, so a late call does not empty
        // what the new account has read.
        if (slot.epoch != epoch) continue;
        slot.value.reset();
        slot.last.reset();
        slot.dirty = true;
        ++slot.gen;
    }
}

namespace testing {
void set_clock(std::function<Instant()> clock) {
    std::lock_guard lock(g_slot_hooks_mutex);
    g_slot_clock = std::move(clock);
}
void set_wait(Wait wait) {
    std::lock_guard lock(g_slot_hooks_mutex);
    g_slot_wait = std::move(wait);
}
void set_after_load(std::function<void()> hook) {
    std::lock_guard lock(g_slot_hooks_mutex);
    g_slot_after_load = std::move(hook);
}
void clear() {
    std::lock_guard lock(slot_table().mutex);
    slot_table().map.clear();
}
std::size_t slots() {
    std::lock_guard lock(slot_table().mutex);
    return slot_table().map.size();
}
std::optional<Slot> slot(const std::string& key) {
    std::lock_guard lock(slot_table().mutex);
    auto it = slot_table().map.find(key);
    if (it == slot_table().map.end()) return std::nullopt;
    // Returns a copy made under the lock, so a test can look at it while reads go on.
    return it->second;
}
}  // namespace testing

}  // namespace corvex::cloud
