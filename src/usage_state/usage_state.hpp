// The cloud usage document: the signed-in account's quotas, its model credit
// and the model gateway's address, read from the companion (its service
// first, its command line when the service gives no document), checked and
// rewritten into one document of fixed shape, and kept 60 s per account
// epoch. The front end gets it without the gateway address.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::usage_state {

inline constexpr std::chrono::seconds kKeep{60};
inline constexpr std::string_view kSchema = "corvex.cloud.usage/v1";

// The quota names, in the order of the rows.
inline constexpr std::array<std::string_view, 7> kQuotaNames = {
    "registered_instances", "connected_instances", "private_vaults",         "storage_bytes",
    "transfer_bytes",       "bus_messages",        "model_credit_usd_micros",
};

// The cloud service's own web hosts, the only ones a top-up address may
// name: its main web host, its cloud host and its staging cloud host.
inline constexpr std::array<std::string_view, 3> kTopUpHosts = {
    "corvex.dev",
    "cloud.corvex.dev",
    "staging.cloud.corvex.dev",
};

// The row of `resource` in `quotas`: {resource, limit, used, reset_at,
// state, next_step}, or none when the member is missing, `limit` or `used`
// is no usable number (a negative integer counts as 0, a negative fraction
// drops the row), or the model credit's limit is 0. `state` is the stated
// "ok"/"warn"/"full" (trimmed), else "full" at or above the limit, "ok" below
// 80 % of it (exactly: used × 5 < limit × 4), else "warn". `next_step` is
// "top_up" or "contact" (trimmed), else null.
std::optional<Json> quota_row(const Json& quotas, std::string_view resource);

// The usage document, from the cache when allowed (not `force`, same epoch,
// younger than 60 s), else freshly read; only `ok` documents are kept.
Json state(bool force);
// Empties the cache when its document was read under `epoch`.
void forget(std::uint64_t epoch);
// The companion's output text as a usage document.
Json parse(std::string_view text);
// {ok: true, available: false, code, quotas: []}.
Json unavailable(const std::optional<std::string>& code);
// {ok: false, available: false, error, quotas: []}.
Json not_run(const std::string& error);
// The credit block of the companion's credit figures, when both required
// fields pass.
std::optional<Json> model_credit(const Json& value);
// A credit block that grants no model credit at all.
bool no_model_credit(const Json& value);
// The trimmed address when it is an https address on one of `kTopUpHosts`.
std::optional<std::string> top_up_url(std::string_view text);
// The document without `gateway_base_url`.
Json for_webview(Json document);
// Asks the companion (service, then command line).
Json load();

// `cloud_usage` {force?}.
void register_commands(command::Registry& registry);

namespace testing {
// Replaces the loader (empty: the companion).
void set_loader(std::function<Json()> loader);
// Replaces the 25 s limit of the service's answer (tests of a slow
// service); zero restores it.
void set_service_limit(std::chrono::milliseconds limit);
// Empties the cache, drops the loader and restores the limit.
void reset();
// Whether the cache holds a value of any epoch.
bool kept();
}  // namespace testing

}  // namespace corvex::usage_state
