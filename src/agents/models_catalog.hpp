// The catalogue of models the companion serves through its model gateway,
// condensed into one small document (the model-catalogue state):
//   {"ok": true, "offered", "verified", "subscription", "gateway",
//    "paths": {"claude", "openai"}, "document": the catalogue or null}
// and the questions asked of it: is a model listed and usable, is an entry
// one of the closed model families (never listed).
//
// The catalogue is read only from the companion's live service, and only
// when it offers the kind "cloud.models.catalog" (25 s); anything else gives
// the absent state. A state is kept under 60 s for the account it was read
// under: the account epoch, a process-wide counter that only an account
// switch advances (the account scope calls `forget` for the ended epoch once
// a state was kept).
// Nothing here fails, and nothing is written to disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace corvex::agents {
class ModelCatalog;
}  // namespace corvex::agents

namespace corvex::models_catalog {

inline constexpr std::string_view kKind = "cloud.models.catalog";
inline constexpr std::chrono::seconds kReadLimit{25};
inline constexpr std::chrono::seconds kKeep{60};

// The state when no catalogue can be had.
Json absent();

// The state of one companion answer (its document); the absent state when it
// is no "local-read/1" answer of the kind, a refusal, or has no catalogue object.
Json state_of(const Json& answer);

// From the cache or a fresh read (see the header). `force` always reads.
Json state(bool force);
Json current();

// Empties the cache when its state was read under `epoch`.
void forget(std::uint64_t epoch);

// Whether `model` (trimmed) is a listed, usable model of the state.
bool lists(const Json& state, const std::string& model);

bool claude_path(const Json& state);
bool closed_model(const Json& entry);
bool closed_id(std::string_view id);
bool closed_name(std::string_view text);
bool open_weights(std::string_view text);
bool subscription(const Json& answer);
bool gateway(const Json& answer);
Json paths(const Json& catalogue);
std::string text(const Json& value);

// The gateway decision of a Claude Code session start, against the model
// gateway and model access.
struct RoleFacts {
    std::optional<bool> cloud = {};  // the role's cloud flag; unset when the role leaves it open
    std::string model = {};
};
struct SessionFacts {
    bool wants_balance = false;
    bool product_models = false;  // an Orchestrator conversation on the catalogue's models
    std::optional<std::string> model = {};
    std::optional<RoleFacts> role = {};
    std::filesystem::path folder = {};
};
struct Decision {
    enum class Kind { Balance, Own, OwnWithNote, Refused };
    Kind kind = Kind::Own;
    std::vector<std::pair<std::string, std::string>> env = {};  // for the balance
    std::string text = {};                                       // the note or the refusal
    bool operator==(const Decision&) const = default;
};

// What the decision asks of model access (`claude_overrides`) and the model
// gateway (the other two), both above this folder: the start that asks for
// the decision passes them. An empty member stands for that part missing: no
// overrides, no key helper, and the session runs on the person's own
// subscription.
struct GatewayLink {
    std::function<std::vector<std::string>(const std::filesystem::path& folder)> claude_overrides = {};
    std::function<std::optional<std::string>()> helper_command = {};
    std::function<Decision(bool wants_balance, bool listed, const std::vector<std::string>& overrides,
                           const std::optional<std::string>& helper)>
        for_session = {};
};
// The decision and the state it was made with (null when none was read).
std::pair<Decision, Json> gateway_decision(const SessionFacts& facts, const GatewayLink& link);

// The catalogue as the agent runtime's `ModelCatalog` (what app/'s wiring
// fills `agents::g_models` with).
std::shared_ptr<agents::ModelCatalog> catalog();

namespace testing {
using Clock = std::chrono::steady_clock;
// Replaces the cache's clock; an empty function restores the steady clock.
void set_clock(std::function<Clock::time_point()> clock);
// Called between the two epoch readings of a read (to switch accounts in the middle).
void set_after_read(std::function<void()> hook);
// Empties the cache and the hooks.
void reset();
// Whether the cache holds a state of any epoch.
bool kept();
}  // namespace testing

}  // namespace corvex::models_catalog
