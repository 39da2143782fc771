// The model gateway's state: gateway keys asked of the companion, the small
// state view the front end and the session decision read, one cached reading
// per account epoch, and the refusal record "gateway-refusal.json" that this
// process and the `gateway-key` helper processes share, so a refusal is
// remembered between them.
//
// The key is a secret: it leaves this module only as a `GatewayKey`, whose
// printed form is redacted, and reaches the outside world only on the
// helper's standard output.
//
// Lock order: the cache lock is taken alone and never held while the
// companion runs or a file is read or written.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json.hpp"

namespace corvex::gateway_state {

namespace fs = std::filesystem;

inline constexpr std::string_view kRecordName = "gateway-refusal.json";
inline constexpr std::chrono::seconds kAskLimit{25};
// A key counts as usable only while this much of its life is left.
inline constexpr std::int64_t kMarginUs = 120'000'000;
inline constexpr std::uint64_t kRetryMax = 3600;

struct GatewayKey {
    std::string base_url;
    std::string key;
    std::int64_t expires_us = 0;
    bool operator==(const GatewayKey&) const = default;
};
// Prints the base URL and expiry; the key shows as "<redacted>".
std::ostream& operator<<(std::ostream& out, const GatewayKey& key);
std::string to_string(const GatewayKey& key);

struct Cached {
    std::optional<GatewayKey> key;
    Json view;  // a full view, or {"state": text or null}
};

// Stores the data folder when none is stored yet.
void init(const fs::path& data_dir);
// The stored data folder.
std::optional<fs::path> data_dir();
// "gateway-refusal.json" in the data folder, when it is set.
std::optional<fs::path> record_path();

// The companion's standard output of `cloud gateway key --json` (whatever
// its exit status), or the runner's sentence; the run ends at `ask_limit()`.
std::expected<std::string, std::string> ask_for_key();
// The time limit of `ask_for_key`: 25 s, or the tests' limit.
std::chrono::nanoseconds ask_limit();

// {ok, available, state, next_step, retry_after_s, expires_at}.
Json view(bool ok, bool available, const std::optional<std::string>& state = std::nullopt,
          const std::optional<std::string>& next_step = std::nullopt,
          std::optional<std::uint64_t> retry_after_s = std::nullopt,
          const std::optional<std::string>& expires_at = std::nullopt);
Json unavailable();
Json failed();

// The reading of one answer of the companion for `now` (µs since 1970).
std::pair<Json, std::optional<GatewayKey>> parse(std::string_view output, std::int64_t now);
// The key of a `gateway` object and its trimmed expiry text, when usable.
std::optional<std::pair<GatewayKey, std::string>> key_of(const Json& gateway, std::int64_t now);
// An https address of 9 to 2048 bytes without any white space
// (`cloud::https_url_ok`, which the usage document shares).
bool gateway_url_ok(std::string_view text);

// Cache operations (none runs the companion).
void note_state(const std::optional<std::string>& state);
std::optional<GatewayKey> with_tagged(std::int64_t now);
std::optional<std::string> last_mint_state();
void forget(std::uint64_t epoch);
// Under the cache lock and only while `epoch` is current: replaces the cache
// by (epoch, what `make` answers), or empties it when that is none; `make`
// sees the pair of that epoch. Answers whether the epoch was current.
bool store_if_current(std::uint64_t epoch,
                      const std::function<std::optional<Cached>(const std::optional<Cached>& same_epoch)>& make);

// Refusal record.
void record_refusal(const fs::path& path, const Json& view, std::int64_t now);
std::optional<std::string> active_refusal();
std::optional<std::string> active_refusal_at(const fs::path& path, std::int64_t now);
void clear_refusal(const fs::path& path);

// Why a session does not use the balance (no final full stop).
std::string why_not(const std::optional<std::string>& state);

// Saturating arithmetic on microsecond counts.
std::int64_t sat_add(std::int64_t a, std::int64_t b);
std::int64_t sat_sub(std::int64_t a, std::int64_t b);

// The wall clock in µs since 1970 (0 before), or the tests' clock.
std::int64_t now_us();
// The state text of a view, when it is a string.
std::optional<std::string> state_of(const Json& view);

namespace testing {
void set_now(std::function<std::int64_t()> now);
// Replaces the companion's answer of `ask_for_key` (empty: the companion).
void set_ask(std::function<std::expected<std::string, std::string>()> ask);
// Replaces the 25 s limit of `ask_for_key` (tests of a companion that never
// answers); zero restores it.
void set_ask_limit(std::chrono::nanoseconds limit);
// Whether the cache holds a pair, and a copy of it.
std::optional<std::pair<std::uint64_t, Cached>> cache();
// Empties the cache and the hooks, restores the limit, and forgets the data
// folder.
void reset();
}  // namespace testing

}  // namespace corvex::gateway_state
