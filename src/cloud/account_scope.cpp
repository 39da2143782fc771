/*
 * Decides from successive status cards whether the signed-in account changed, and makes cached
 * data of the previous account unusable when it did. `digest` reduces a status document to hashed
 * identity parts. `observe` compares such an identity with the last one seen, and on a conflict or
 * a sign-in or sign-out calls `advance`, which moves the epoch and runs the forget slots. The
 * epoch is read without a lock, while the last identity, the slots and the clock each have their
 * own mutex. The plan-updates lookup at the end uses none of this state itself.
 */
#include "cloud/account_scope.hpp"

#include <atomic>
#include <variant>

#include "base/blake3.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/instance_routes.hpp"
#include "platform/platform.hpp"

namespace corvex::account_scope {
namespace {

std::atomic<std::uint64_t> g_epoch{0};

// A counted status that shows nobody signed in. It differs from an empty `g_seen`: going from this
// to an account is a switch, going from empty to an account is not.
struct NotConnected {
    bool operator==(const NotConnected&) const = default;
};
using Seen = std::variant<NotConnected, std::string>;

// SEEN: what the last counted status showed; none yet at start.
std::mutex g_seen_mutex;
std::optional<Seen> g_seen;

// The forget slots; every owner enlists itself.
std::mutex g_slots_mutex;
// A function-local static is built on first use, so an owner may enlist even while other static
// objects are still being initialised. Hold `g_slots_mutex` while using the reference.
std::array<std::function<void(std::uint64_t)>, kSlots>& slots() {
    static std::array<std::function<void(std::uint64_t)>, kSlots> table;
    return table;
}
// Whether a slot holds a forget; read without the lock by `enlist`.
std::array<std::atomic<bool>, kSlots> g_filled{};

std::mutex g_clock_mutex;
std::function<Clock::time_point()> g_clock;

// Earlier pointers win; a missing, non-string or blank value falls through to the next. Trimming
// keeps surrounding whitespace from changing the hash.
std::optional<std::string> first_value(const Json& doc, std::initializer_list<const char*> pointers) {
    for (const char* p : pointers) {
        const Json* v = cloud::at_pointer(doc, p);
        if (!v || !v->is_string()) continue;
        std::string_view trimmed = utf8::trim(v->get_ref<const std::string&>());
        if (!trimmed.empty()) return std::string(trimmed);
    }
    return std::nullopt;
}

std::string join_parts(const std::vector<std::pair<std::string, std::string>>& list) {
    std::string out;
    for (const auto& [key, value] : list) {
        if (!out.empty()) out += ';';
        out += key + "=" + value;
    }
    return out;
}

// Whether two identities name the same account; the widened identity when so.
std::optional<std::string> same_account(const std::string& old_text, const std::string& new_text) {
    const auto old_parts = parts(old_text);
    const auto new_parts = parts(new_text);
    bool shared = false;
    for (const auto& [nk, nv] : new_parts) {
        for (const auto& [ok, ov] : old_parts) {
            if (nk != ok) continue;
            shared = true;
            // One conflicting part is enough, whatever else matches: "i=1;o=2" against "i=1;o=3"
            // is another account.
            if (nv != ov) return std::nullopt;
        }
    }
    if (!shared) return std::nullopt;
    for (const auto& [ok, ov] : old_parts) {
        // A keyless identity is its only part, so reaching here means both texts are equal and
        // there is nothing to widen.
        if (ok.empty()) return old_text;
    }
    // Old parts stay and new keys are appended: "i=1;o=2" seen with "o=2;u=3" becomes
    // "i=1;o=2;u=3".
    auto widened = old_parts;
    for (const auto& part : new_parts) {
        if (part.first.empty()) continue;
        bool known = false;
        for (const auto& old : old_parts) known = known || old.first == part.first;
        if (!known) widened.push_back(part);
    }
    return join_parts(widened);
}

}  // namespace

std::uint64_t epoch() { return g_epoch.load(); }
bool current(std::uint64_t e) { return g_epoch.load() == e; }

std::optional<std::string> digest(const Json& status) {
    if (!status.is_object()) return std::nullopt;
    auto connected = status.find("connected");
    if (connected == status.end() || !connected->is_boolean() || !connected->get<bool>()) return std::nullopt;
    const std::pair<char, std::optional<std::string>> values[] = {
        {'i', first_value(status, {"/instance/id"})},
        {'o', first_value(status, {"/workspace/org_id", "/org/id", "/org_id"})},
        {'s', first_value(status, {"/org_slug", "/org/slug"})},
        {'u', first_value(status, {"/user/id", "/person/id"})},
    };
    std::string out;
    for (const auto& [key, value] : values) {
        if (!value) continue;
        std::string input = "corvex-account/2";
        // Hashing the key too gives the same value a different digest under another key.
        input += key;
        input += '\x1f';
        input += *value;
        if (!out.empty()) out += ';';
        out += key;
        out += '=';
        out += blake3::hex(blake3::hash(input)).substr(0, 12);
    }
    if (out.empty()) return std::nullopt;
    return out;
}

std::vector<std::pair<std::string, std::string>> parts(std::string_view identity) {
    std::vector<std::pair<std::string, std::string>> out;
    std::size_t from = 0;
    // With `<=` an empty text still gets one pass. For "i=1;o=2" (7 characters) the pieces start
    // at 0 and 4, then `from` is 8 and the loop ends.
    while (from <= identity.size()) {
        std::size_t end = identity.find(';', from);
        if (end == std::string_view::npos) end = identity.size();
        const std::string_view piece = identity.substr(from, end - from);
        const std::size_t eq = piece.find('=');
        // Splits at the first '=', so a value may contain more of them; a piece with nothing
        // before it is skipped.
        if (eq != std::string_view::npos && eq > 0) out.emplace_back(piece.substr(0, eq), piece.substr(eq + 1));
        from = end + 1;
    }
    if (out.empty()) out.emplace_back(std::string(), std::string(identity));
    return out;
}

// Replaces whatever the slot held. An empty function also clears the flag, so a later `enlist` can
// fill the slot again.
void set_forget(Slot slot, std::function<void(std::uint64_t)> forget) {
    std::lock_guard lock(g_slots_mutex);
    const auto i = static_cast<std::size_t>(slot);
    g_filled[i].store(static_cast<bool>(forget), std::memory_order_release);
    slots()[i] = std::move(forget);
}

void enlist(Slot slot, Forget forget) {
    const auto i = static_cast<std::size_t>(slot);
    if (g_filled[i].load(std::memory_order_acquire)) return;
    std::lock_guard lock(g_slots_mutex);
    // Checked again under the lock, since another thread may have filled the slot after the
    // unlocked look; the first forget stays.
    if (!slots()[i]) slots()[i] = forget;
    g_filled[i].store(true, std::memory_order_release);
}

std::uint64_t advance() {
    // The epoch must grow before the forgets run. A `keep` that checked earlier holds its cache's
    // lock until its entry is in, so the forget finds it; a later one is refused. From epoch 4,
    // the slots forget 4 and the answer is 5.
    const std::uint64_t ended = g_epoch.fetch_add(1);
    std::array<std::function<void(std::uint64_t)>, kSlots> table;
    {
        std::lock_guard lock(g_slots_mutex);
        // Copied so that the forgets, which take cache locks, run without the slot lock.
        table = slots();
    }
    for (const auto& forget : table) {
        if (forget) forget(ended);
    }
    return ended + 1;
}

Observed observe(const Json& card, std::uint64_t started) {
    std::lock_guard lock(g_seen_mutex);
    // Checked under the lock, so a card read before a switch cannot be compared with the new
    // account and switch back.
    if (!current(started)) return {.current = false, .epoch = started};
    // Cards that show no clear account state return this and leave `g_seen` alone.
    const Observed unchanged{.current = true, .epoch = epoch()};
    if (!card.is_object()) return unchanged;
    auto flag = [&](const char* key) {
        auto it = card.find(key);
        return it != card.end() && it->is_boolean() && it->get<bool>();
    };
    if (!flag("ok")) return unchanged;

    Seen observed;
    if (flag("connected")) {
        auto account = card.find("account");
        if (account == card.end() || !account->is_string() || account->get_ref<const std::string&>().empty())
            return unchanged;
        observed = account->get<std::string>();
    } else if (flag("available")) {
        observed = NotConnected{};
    } else {
        return unchanged;
    }

    if (!g_seen) {
        g_seen = std::move(observed);
        return unchanged;
    }
    bool is_switch = false;
    if (std::holds_alternative<NotConnected>(*g_seen)) {
        is_switch = std::holds_alternative<std::string>(observed);
    } else if (std::holds_alternative<NotConnected>(observed)) {
        is_switch = true;
    } else {
        auto widened = same_account(std::get<std::string>(*g_seen), std::get<std::string>(observed));
        if (widened) {
            // Keeping the widened identity lets later partial cards be compared: after "o=1" and
            // "o=1;u=2", a card with only "u=3" is a switch.
            g_seen = std::move(*widened);
        } else {
            is_switch = true;
        }
    }
    if (!is_switch) return unchanged;
    g_seen = std::move(observed);
    // `g_seen_mutex` is still held and is not recursive, so a forget must never call `observe` or
    // `reset_seen`.
    const std::uint64_t now_epoch = advance();
    return {.current = true, .epoch = now_epoch};
}

Json changed(const Json& empty) {
    Json out = Json::object();
    out["ok"] = false;
    out["available"] = false;
    out["code"] = "account_changed";
    if (empty.is_object()) {
        for (auto it = empty.begin(); it != empty.end(); ++it) out[it.key()] = it.value();
    }
    return out;
}

// Exactly one of `text` and `failure` carries the outcome; the text is passed on unparsed.
PlanAnswer plan_updates_answer(const std::string& root) {
    auto read = instance::read_route_within("cloud.plan.updates", std::nullopt, {{"project_root", root}},
                                            instance::kReadLimit);
    if (auto reply = std::move(read).reply()) return {.text = std::move(reply->body), .failure = nullptr};
    auto ran = instance::run_argv_env({"cloud", "plan", "updates", "--json", "--project-root", root},
                                   platform::home(), std::nullopt, std::chrono::seconds(25), {});
    if (!ran) {
        Json failure = Json::object();
        failure["ok"] = false;
        failure["available"] = false;
        failure["error"] = ran.error();
        return {.text = std::nullopt, .failure = std::move(failure)};
    }
    return {.text = std::move(ran->out), .failure = nullptr};
}

namespace testing {
void set_clock(std::function<Clock::time_point()> clock) {
    std::lock_guard lock(g_clock_mutex);
    g_clock = std::move(clock);
}
// The replacement clock is copied out and called without the lock, so it may itself call
// `set_clock`.
Clock::time_point clock_now() {
    std::function<Clock::time_point()> clock;
    {
        std::lock_guard lock(g_clock_mutex);
        clock = g_clock;
    }
    return clock ? clock() : Clock::now();
}
void reset_seen() {
    std::lock_guard lock(g_seen_mutex);
    g_seen.reset();
}
}  // namespace testing

}  // namespace corvex::account_scope
