// The Lead token: a bearer token the person issues in the settings so that
// an agent this app did not start may use a limited part of the
// Orchestrator's tools. Only its SHA-256 digest is kept ("lead-token.json",
// 0600); the token itself is shown once, in the answer that creates it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::lead {

// Marks a text as a Lead token; the same for making and checking.
inline constexpr std::string_view kPrefix = "cloud-lead-";
static_assert(kPrefix.size() == 11);

// Where the person's Lead token changes are recorded (the callers' record,
// `caller::log_refusal`, handed in by whoever starts the Orchestrator).
using Log = std::function<void(const Json& record)>;

// Reads "lead-token.json" of `data_dir`; `log`, when given, takes the records
// of later creations and revocations.
void init(const std::filesystem::path& data_dir, Log log = {});
[[nodiscard]] Result<std::string> create();
[[nodiscard]] Status revoke();
// {"active", "created"}.
Json status();
void log(std::string_view kind, std::string_view summary);
// CORVEX_CLOUD_LEAD of this process when set and not blank; unchanged.
std::optional<std::string> env_token();
// Whether `token` (trimmed) is the active Lead token, compared in constant time.
bool check(std::string_view token);

// lead_token_status, lead_token_create, lead_token_revoke.
void register_commands(command::Registry& registry);

// Forgets the store (tests).
void reset_for_tests();

}  // namespace corvex::lead
