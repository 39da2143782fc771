// The model gateway decision of one Claude Code session: whether it runs on
// the gateway (paid from the person's Corvex balance) with the environment
// that points Claude Code at it, on the person's own subscription with a note
// that says why, or not at all. The key never enters the environment: Claude
// Code fetches it through the `gateway-key` helper named in its settings.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "access/session_env.hpp"
#include "agents/models_catalog.hpp"
#include "attach/plan.hpp"
#include "base/json.hpp"
#include "roles/records.hpp"

namespace corvex::gateway_state {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

struct Own {
    bool operator==(const Own&) const = default;
};
struct Gateway {
    EnvPairs env;
    bool operator==(const Gateway&) const = default;
};
struct Fallback {
    std::string note;  // ends with CR LF
    bool operator==(const Fallback&) const = default;
};
struct Stopped {
    std::string text;
    bool operator==(const Stopped&) const = default;
};
using Balance = std::variant<Own, Gateway, Fallback, Stopped>;

struct SessionGateway {
    std::string base_url;
    std::optional<std::int64_t> key_expires_us;
    bool operator==(const SessionGateway&) const = default;
};

inline constexpr std::int64_t kTtlDefaultMs = 3'480'000;
inline constexpr std::int64_t kTtlMinMs = 60'000;
inline constexpr std::int64_t kTtlMaxMs = 3'600'000;

std::optional<SessionGateway> session_gateway();
Balance for_session(bool wanted, bool offered, const std::vector<std::string>& overrides, bool helper);
EnvPairs claude_vars(const SessionGateway& gateway, std::int64_t now);
std::int64_t ttl_ms(const SessionGateway& gateway, std::int64_t now);
std::string override_hint(const std::vector<std::string>& names);
std::string hint_for(const std::optional<std::string>& state);
std::string fallback_hint();
std::string reason_of(std::string_view note);

// What `off_gateway` needs to tell a refusal.
struct OffContext {
    bool orchestrator = false;
    bool orchestrator_on_corvex = false;
    std::optional<roles::Role> role = {};
    Json catalogue = nullptr;
    std::function<bool(const Json& catalogue, const std::string& model)> lists = {};
    // The Orchestrator's refusal for a reason (none: without one).
    std::function<std::string(const std::optional<std::string>& reason)> orchestrator_refusal = {};
};
// A refusal text (unexpected), or an optional note for the terminal.
std::expected<std::optional<std::string>, std::string> off_gateway(Balance balance, const OffContext& context);

// The launcher's planning step and the own-access inputs.
struct PlanSteps {
    std::function<attach::ClaudePlan(const std::optional<access::SessionAccess>&)> plan;
    std::function<access::EnvList()> own_env;
    std::function<std::optional<access::SessionAccess>()> access_again;
};
std::pair<attach::ClaudePlan, std::optional<access::EnvList>> plan_claude_settings(
    const std::optional<access::SessionAccess>& access, const PlanSteps& steps);

// The catalogue's decision kinds and back.
models_catalog::Decision to_decision(const Balance& balance);
Balance from_decision(const models_catalog::Decision& decision);

// The texts of the decision table.
inline constexpr std::string_view kOwnEnding = ", so this session uses your own subscription.";
inline constexpr std::string_view kNotOffered =
    "Corvex models are not available for Claude Code yet, so this session uses your own subscription.\r\n";
inline constexpr std::string_view kUsedUp =
    "This month's model credit from your plan and your top-up balance are both used up, so no new session starts "
    "on models from Corvex. Buy extra usage to go on, wait for the credit to renew, or choose Own subscription under "
    "Settings › Agents & models.";
inline constexpr std::string_view kSettingsNotWritten =
    "The app could not write this session's settings for your Corvex balance, so this session uses your own "
    "subscription.\r\n";

}  // namespace corvex::gateway_state
