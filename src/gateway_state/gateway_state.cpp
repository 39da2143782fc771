/*
 * Obtains a key for the balance, keeps it in memory and remembers refusals on disk. `ask_for_key`
 * runs the cloud command, and `parse` splits its output into a view without the key and the key
 * itself. `store_if_current` caches the two under the account epoch they were asked for, and
 * readers drop a pair whose epoch has ended. `record_refusal` writes selected refusals to a file,
 * which `active_refusal` honours until they expire. Cache, folder and test hooks each have their
 * own mutex, none of them recursive, so callbacks run under a lock must not call back into
 * functions that take it.
 */
#include "gateway_state/gateway_state.hpp"

#include <atomic>
#include <limits>
#include <mutex>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "attach/private_file.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "cloud/account_scope.hpp"
#include "companion/cloud_doc.hpp"
#include "companion/cloud_run.hpp"
#include "companion/bus_view.hpp"
#include "platform/platform.hpp"

namespace corvex::gateway_state {
namespace {

constexpr std::size_t kRecordMax = 4096;
// The longest hold written is 60 minutes, so a record that ends more than 61 minutes ahead does
// not fit the present clock, for example after it was set back, and is ignored.
constexpr std::int64_t kRecordAheadUs = 61LL * 60 * 1'000'000;

// Guards the pair below, whose first half is the account epoch that the key and view belong to.
std::mutex g_gs_cache_mutex;
std::optional<std::pair<std::uint64_t, Cached>> g_gs_cache;

std::mutex g_gs_dir_mutex;
std::optional<fs::path> g_gs_dir;

std::mutex g_gs_hooks_mutex;
std::function<std::int64_t()> g_gs_now;
std::function<std::expected<std::string, std::string>()> g_gs_ask;
std::atomic<std::int64_t> g_gs_ask_limit{0};  // nanoseconds; 0: kAskLimit

// Fills the account scope's slot before anything is kept: the cached pair,
// or the data folder whose refusal record a switch clears. Call with no lock
// held.
void enlist() { account_scope::enlist(account_scope::Slot::GatewayState, &gateway_state::forget); }

// Drops a pair of an ended epoch; call under the cache lock.
void gs_drop_stale() {
    if (g_gs_cache && !account_scope::current(g_gs_cache->first)) g_gs_cache.reset();
}

// Reads a wait in whole seconds: a missing, fractional or negative value gives none, and a large
// one is cut to `kRetryMax`.
std::optional<std::uint64_t> gs_retry_of(const Json& doc, const char* key) {
    if (!doc.is_object()) return std::nullopt;
    auto it = doc.find(key);
    if (it == doc.end() || !it->is_number_integer()) return std::nullopt;
    // The unsigned case comes first because the library counts unsigned numbers as integers too,
    // and one above the signed range would turn negative if read as `int64_t`.
    if (it->is_number_unsigned()) return std::min<std::uint64_t>(it->get<std::uint64_t>(), kRetryMax);
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(v), kRetryMax);
}

const Json* gs_member(const Json& doc, const char* key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

bool gs_is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

// The reason of a rate-limit refusal: the first string among the error's
// `reason`, its details' `reason` and the top-level `reason`.
std::optional<std::string> gs_refusal_reason(const Json& doc) {
    const Json* error = gs_member(doc, "error");
    const Json* candidates[] = {
        error ? gs_member(*error, "reason") : nullptr,
        error ? (gs_member(*error, "details") ? gs_member(*gs_member(*error, "details"), "reason") : nullptr) : nullptr,
        gs_member(doc, "reason"),
    };
    for (const Json* c : candidates) {
        if (c && c->is_string()) return c->get<std::string>();
    }
    return std::nullopt;
}

// The states a record may hold. They must match those for which `record_refusal` sets a hold, or
// `active_refusal_at` would ignore what was written.
bool gs_record_state(std::string_view s) { return s == "forbidden" || s == "not_configured" || s == "too_many_keys"; }

}  // namespace

std::ostream& operator<<(std::ostream& out, const GatewayKey& key) { return out << to_string(key); }

// The key is replaced by a fixed word, so printing the struct through the stream operator does not
// reveal it.
std::string to_string(const GatewayKey& key) {
    return "GatewayKey{base_url=" + key.base_url + ", key=<redacted>, expires_us=" + std::to_string(key.expires_us) +
           "}";
}

// Adds without wrapping. An overflow can only go in the direction of `b`, so its sign picks the
// limit: the maximum plus 1 stays the maximum.
std::int64_t sat_add(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_add_overflow(a, b, &r))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

// The counterpart of `sat_add`, with the sign test turned round: subtracting a negative number can
// only overflow upwards.
std::int64_t sat_sub(std::int64_t a, std::int64_t b) {
    std::int64_t r = 0;
    if (__builtin_sub_overflow(a, b, &r))
        return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return r;
}

std::int64_t now_us() {
    {
        std::lock_guard lock(g_gs_hooks_mutex);
        // The hook runs with the hooks lock held, so it must not call `now_us` or a setter of this
        // group.
        if (g_gs_now) return g_gs_now();
    }
    return bus_view::now_us();
}

// The first folder wins and later calls leave it alone. `enlist` comes before the lock because it
// must be called with none held.
void init(const fs::path& dir) {
    enlist();
    std::lock_guard lock(g_gs_dir_mutex);
    if (!g_gs_dir) g_gs_dir = dir;
}

std::optional<fs::path> data_dir() {
    std::lock_guard lock(g_gs_dir_mutex);
    return g_gs_dir;
}

std::optional<fs::path> record_path() {
    auto dir = data_dir();
    if (!dir) return std::nullopt;
    return *dir / kRecordName;
}

std::expected<std::string, std::string> ask_for_key() {
    {
        std::lock_guard lock(g_gs_hooks_mutex);
        if (g_gs_ask) return g_gs_ask();
    }
    auto ran = instance::run_argv_env({"cloud", "gateway", "key", "--json"}, platform::home(), std::nullopt, ask_limit(),
                                   {});
    if (!ran) return std::unexpected(ran.error());
    // Just the output text is passed on; whether it holds a key or a refusal is for `parse` to
    // find out.
    return std::move(ran->out);
}

std::chrono::nanoseconds ask_limit() {
    const auto set = g_gs_ask_limit.load();
    return set > 0 ? std::chrono::nanoseconds(set) : std::chrono::nanoseconds(kAskLimit);
}

// Absent values are written as null instead of left out, so readers find the same six members each
// time. The key has no place in it.
Json view(bool ok, bool available, const std::optional<std::string>& state, const std::optional<std::string>& next_step,
          std::optional<std::uint64_t> retry_after_s, const std::optional<std::string>& expires_at) {
    Json v = Json::object();
    v["ok"] = ok;
    v["available"] = available;
    v["state"] = state ? Json(*state) : Json(nullptr);
    v["next_step"] = next_step ? Json(*next_step) : Json(nullptr);
    v["retry_after_s"] = retry_after_s ? Json(*retry_after_s) : Json(nullptr);
    v["expires_at"] = expires_at ? Json(*expires_at) : Json(nullptr);
    return v;
}

// The two differ in `ok`, and callers depend on it. This one counts as an understood answer, so it
// clears the refusal record and replaces the cached key; `failed` leaves the record alone and lets
// a good key survive.
Json unavailable() { return view(true, false); }
Json failed() { return view(false, false); }

bool gateway_url_ok(std::string_view text) { return cloud::https_url_ok(text); }

// Gives the key and its expiry text, or nothing if a single part is missing or unfit, so a
// half-usable key never gets out.
std::optional<std::pair<GatewayKey, std::string>> key_of(const Json& gateway, std::int64_t now) {
    const Json* base = gs_member(gateway, "base_url");
    const Json* key = gs_member(gateway, "key");
    const Json* expires = gs_member(gateway, "expires_at");
    if (!base || !base->is_string() || !key || !key->is_string() || !expires || !expires->is_string())
        return std::nullopt;
    const std::string_view url = utf8::trim(base->get_ref<const std::string&>());
    if (!gateway_url_ok(url)) return std::nullopt;
    const std::string& k = key->get_ref<const std::string&>();
    if (k.empty() || k.size() > 4096) return std::nullopt;
    // Accepts printable ASCII without the space, which keeps line breaks and other control
    // characters out of the key.
    for (unsigned char c : k) {
        if (c < 0x21 || c > 0x7e) return std::nullopt;
    }
    const std::string_view expiry = utf8::trim(expires->get_ref<const std::string&>());
    auto at = bus_view::rfc3339_us(expiry);
    // The key must outlast the margin strictly. `with_tagged` applies the same limit, so a key
    // accepted here is not turned away there at the same instant.
    if (!at || !(sat_add(now, kMarginUs) < *at)) return std::nullopt;
    return std::pair{GatewayKey{std::string(url), k, *at}, std::string(expiry)};
}

// Sorts the command's output into three outcomes: not the expected kind of answer (`unavailable`),
// a failure (`failed`), or a known state with its view. A key is returned with "ready" alone.
std::pair<Json, std::optional<GatewayKey>> parse(std::string_view output, std::int64_t now) {
    auto doc = cloud::json_doc(output);
    if (!doc || !cloud::is_local_read(*doc)) return {unavailable(), std::nullopt};
    if (auto refusal = cloud::local_error(*doc)) {
        // Among the errors, just the rate limit on gateway keys becomes a state of its own; other
        // errors, including other rate limits, are plain failures.
        if (refusal->code == "rate_limited" && gs_refusal_reason(*doc) == std::optional<std::string>("gateway_keys")) {
            auto retry = gs_retry_of(*doc, "retry_after_s");
            if (!retry) {
                // The wait may stand at the top level or inside the error; the top level is
                // preferred.
                if (const Json* error = gs_member(*doc, "error")) retry = gs_retry_of(*error, "retry_after_s");
            }
            return {view(true, true, "too_many_keys", std::nullopt, retry), std::nullopt};
        }
        return {failed(), std::nullopt};
    }
    const Json* kind = gs_member(*doc, "kind");
    if (!kind || !kind->is_string() || kind->get_ref<const std::string&>() != "cloud.gateway.key")
        return {unavailable(), std::nullopt};
    const Json* state_v = gs_member(*doc, "state");
    if (!state_v || !state_v->is_string()) return {unavailable(), std::nullopt};
    const std::string& state = state_v->get_ref<const std::string&>();
    // A state outside the known ones is treated like an answer of another kind, so no unfamiliar
    // word reaches the cache or the record.
    if (state != "ready" && state != "stopped" && !gs_record_state(state)) return {unavailable(), std::nullopt};

    std::optional<std::string> next_step;
    if (const Json* n = gs_member(*doc, "next_step"); n && n->is_string() && n->get_ref<const std::string&>() == "top_up")
        next_step = "top_up";
    const auto retry = gs_retry_of(*doc, "retry_after_s");
    const bool available = gs_is_true(gs_member(*doc, "available"));

    if (state == "ready") {
        const Json* gateway = gs_member(*doc, "gateway");
        auto found = gateway ? key_of(*gateway, now) : std::nullopt;
        // "ready" without a usable key counts as a failure and not as a refusal, so a key cached
        // earlier can stay in use.
        if (!found || !available) return {failed(), std::nullopt};
        return {view(true, true, "ready", std::nullopt, std::nullopt, found->second), std::move(found->first)};
    }
    // Makes this view match the one built from the rate-limit error above, which has no next step
    // either.
    if (state == "too_many_keys") next_step.reset();
    return {view(true, available, state, next_step, retry), std::nullopt};
}

std::optional<std::string> state_of(const Json& v) {
    const Json* s = gs_member(v, "state");
    if (s && s->is_string()) return s->get<std::string>();
    return std::nullopt;
}

// Replaces the remembered state but keeps the key of the current account. The stale pair is
// dropped first, or the old account's key would be stored again under the new epoch.
void note_state(const std::optional<std::string>& state) {
    enlist();
    std::lock_guard lock(g_gs_cache_mutex);
    gs_drop_stale();
    std::optional<GatewayKey> key;
    if (g_gs_cache) key = g_gs_cache->second.key;
    Json v = Json::object();
    v["state"] = state ? Json(*state) : Json(nullptr);
    g_gs_cache = std::pair{account_scope::epoch(), Cached{std::move(key), std::move(v)}};
}

std::optional<GatewayKey> with_tagged(std::int64_t now) {
    std::lock_guard lock(g_gs_cache_mutex);
    gs_drop_stale();
    if (!g_gs_cache || !g_gs_cache->second.key) return std::nullopt;
    // With a margin of 1,000 and an expiry of 10,000, a key would be given out at 8,999 but no
    // longer at 9,000.
    if (!(now < sat_sub(g_gs_cache->second.key->expires_us, kMarginUs))) return std::nullopt;
    return g_gs_cache->second.key;
}

std::optional<std::string> last_mint_state() {
    std::lock_guard lock(g_gs_cache_mutex);
    gs_drop_stale();
    if (!g_gs_cache) return std::nullopt;
    return state_of(g_gs_cache->second.view);
}

// Stores what `make` returns, provided the account is still the one of `epoch`; otherwise it
// returns false and `make` is not called. `make` runs under the cache lock, so it must not call
// `note_state`, `with_tagged` or `last_mint_state`.
bool store_if_current(std::uint64_t epoch,
                      const std::function<std::optional<Cached>(const std::optional<Cached>&)>& make) {
    enlist();
    std::lock_guard lock(g_gs_cache_mutex);
    gs_drop_stale();
    if (!account_scope::current(epoch)) return false;
    std::optional<Cached> same;
    if (g_gs_cache && g_gs_cache->first == epoch) same = g_gs_cache->second;
    // An empty result is an order to clear the cache, not to leave it as it was.
    auto next = make(same);
    if (next) g_gs_cache = std::pair{epoch, std::move(*next)};
    else g_gs_cache.reset();
    return true;
}

void forget(std::uint64_t epoch) {
    {
        std::lock_guard lock(g_gs_cache_mutex);
        // A pair already stored under a newer epoch is left in place.
        if (g_gs_cache && g_gs_cache->first == epoch) g_gs_cache.reset();
    }
    // The record carries no epoch, so it is removed in either case; the file work happens after
    // the cache lock is released.
    if (auto path = record_path()) clear_refusal(*path);
}

void record_refusal(const fs::path& path, const Json& v, std::int64_t now) {
    // A failed reading says nothing about the account, so an existing record keeps its force.
    if (!gs_is_true(gs_member(v, "ok"))) return;
    const auto state = state_of(v);
    // An understood answer without a state, like one with a state that has no hold below, shows
    // that the old refusal is over.
    if (!state) {
        clear_refusal(path);
        return;
    }
    std::int64_t hold_s = 0;
    if (*state == "forbidden" || *state == "not_configured") {
        hold_s = 3600;
    } else if (*state == "too_many_keys") {
        const auto retry = gs_retry_of(v, "retry_after_s");
        // A wait of 5 s is raised to 60, one of 7,200 s is lowered to 3,600, and a missing one
        // becomes 600.
        hold_s = retry ? static_cast<std::int64_t>(std::clamp<std::uint64_t>(*retry, 60, 3600)) : 600;
    } else {
        clear_refusal(path);
        return;
    }
    Json record = Json::object();
    record["state"] = *state;
    record["expires_at_us"] = sat_add(now, hold_s * 1'000'000);
    (void)attach::write_private(path, record);
}

// A record that is unreadable, malformed or out of date means no refusal, so a damaged file cannot
// block the gateway.
std::optional<std::string> active_refusal_at(const fs::path& path, std::int64_t now) {
    auto bytes = state_file::read_bytes(path, kRecordMax);
    if (!bytes || !*bytes) return std::nullopt;
    const std::string& text = **bytes;
    if (text.size() > kRecordMax || !utf8::valid(text)) return std::nullopt;
    auto doc = parse_json(text);
    if (!doc || !doc->is_object()) return std::nullopt;
    const auto state = state_of(*doc);
    if (!state || !gs_record_state(*state)) return std::nullopt;
    const Json* at = gs_member(*doc, "expires_at_us");
    if (!at || !at->is_number_integer()) return std::nullopt;
    std::int64_t expires = 0;
    if (at->is_number_unsigned()) {
        const auto u = at->get<std::uint64_t>();
        // A value above the signed range is capped instead of wrapping to a negative one; the
        // check on how far ahead it lies then sorts it out.
        expires = u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
                      ? std::numeric_limits<std::int64_t>::max()
                      : static_cast<std::int64_t>(u);
    } else {
        expires = at->get<std::int64_t>();
    }
    // A record written at 0 s with a hold of 3,600 s counts until just before 3,600 s. The upper
    // bound rejects times no hold could have produced.
    if (now < expires && expires <= sat_add(now, kRecordAheadUs)) return state;
    return std::nullopt;
}

std::optional<std::string> active_refusal() {
    auto path = record_path();
    if (!path) return std::nullopt;
    return active_refusal_at(*path, now_us());
}

void clear_refusal(const fs::path& path) {
    // With an error code the removal does not throw for file system errors, and a file that is
    // already gone is no error.
    std::error_code ec;
    fs::remove(path, ec);
}

// The sentences carry no full stop or line end because `hint_for` appends both. "not_configured",
// an unknown state and no state share the last one.
std::string why_not(const std::optional<std::string>& state) {
    const std::string s = state.value_or("");
    if (s == "stopped")
        return "Your model credit and top-up balance are used up (buy extra usage in Settings › Agents & models)";
    if (s == "no_credit") return "Your Corvex plan has no model credit";
    if (s == "forbidden") return "You may not use your team's Corvex balance (ask an owner of the team)";
    if (s == "too_many_keys")
        return "Too many sessions on this computer use your Corvex balance at once (end one, or try again in a few "
               "minutes)";
    return "Corvex did not hand over a key for your balance";
}

namespace testing {

void set_now(std::function<std::int64_t()> now) {
    std::lock_guard lock(g_gs_hooks_mutex);
    g_gs_now = std::move(now);
}

void set_ask(std::function<std::expected<std::string, std::string>()> ask) {
    std::lock_guard lock(g_gs_hooks_mutex);
    g_gs_ask = std::move(ask);
}

void set_ask_limit(std::chrono::nanoseconds limit) { g_gs_ask_limit = limit.count(); }

// Returns the pair as stored, without dropping one of an ended epoch, so a test can see what the
// readers would discard.
std::optional<std::pair<std::uint64_t, Cached>> cache() {
    std::lock_guard lock(g_gs_cache_mutex);
    return g_gs_cache;
}

// Takes the locks one after another, never two at once. Clearing the folder lets the next `init`
// set a new one; a refusal record on disk is not touched.
void reset() {
    {
        std::lock_guard lock(g_gs_cache_mutex);
        g_gs_cache.reset();
    }
    {
        std::lock_guard lock(g_gs_dir_mutex);
        g_gs_dir.reset();
    }
    set_ask_limit(std::chrono::nanoseconds(0));
    std::lock_guard lock(g_gs_hooks_mutex);
    g_gs_now = nullptr;
    g_gs_ask = nullptr;
}

}  // namespace testing

}  // namespace corvex::gateway_state
