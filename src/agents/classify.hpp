// Turning agents' free-text trouble into typed events. (The refusal of a role
// that must run on the product's own models is session_start/role_refusal.)
//
// The classifiers look for plain substrings in a lower-cased copy of the text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvex::agents {

// The text reports a usage or rate limit.
bool limit_text(std::string_view text);

// The text reports a billing or credit problem.
bool billing_text(std::string_view text);

// "signed_out", "billing" or none; a text that matches both lists is "signed_out".
std::optional<std::string> access_reason(std::string_view text);

// A model service's refusal that an agent passed on as the service's own
// JSON error body (`{"error":{"code":400,"message":...}}`, `{"type":"error",
// "error":{"message":...}}`), alone or after a few words of the agent's: the
// refusal said as a sentence, with the service's code when it gave one.
// None for any other text.
std::optional<std::string> service_refusal(std::string_view text);

// The provider of the subscription an agent runs on: "anthropic", "openai",
// "google", "github", or the agent id itself for any other id.
std::string subscription_provider(std::string_view agent);

}  // namespace corvex::agents
