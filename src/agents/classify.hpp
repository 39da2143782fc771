// Turning agents' free-text trouble into typed events, and the refusal of a
// role that must run on the product's own models when those cannot be had.
//
// The classifiers look for plain substrings in a lower-cased copy of the text.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents/catalog.hpp"
#include "agents/neighbours.hpp"
#include "base/json.hpp"
#include "roles/records.hpp"

namespace corvex::agents {

// The text reports a usage or rate limit.
bool limit_text(std::string_view text);

// The text reports a billing or credit problem.
bool billing_text(std::string_view text);

// "signed_out", "billing" or none; a text that matches both lists is "signed_out".
std::optional<std::string> access_reason(std::string_view text);

// The provider of the subscription an agent runs on: "anthropic", "openai",
// "google", "github", or the agent id itself for any other id.
std::string subscription_provider(std::string_view agent);

// None for a Claude Code profile or a role that may run; otherwise the
// sentence that refuses the role on this agent. `listed` tells whether a model
// id is one of the model catalogue's available models.
std::optional<std::string> off_claude_refusal(const AgentProfile& profile, const std::optional<roles::Role>& role,
                                              const std::function<bool(const std::string&)>& listed);

// The product-model refusal of a session start: none without a role (or with a
// blank one) or for a role not in the catalogue. May block (it may read the
// model catalogue); callers run it off the window's thread.
std::optional<std::string> corvex_refusal(const AgentProfile& profile, const std::optional<std::string>& role);

}  // namespace corvex::agents
