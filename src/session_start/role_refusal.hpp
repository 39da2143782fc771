// The refusal of a role that must run on the product's own models when the
// agent cannot have them: only Claude Code reaches the Corvex models so far.
// The driven-start commands (driven_commands) hand it to the runtime core below
// in the start request.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agents/catalog.hpp"
#include "roles/records.hpp"

namespace corvex::session_start {

// None for a Claude Code profile or a role that may run; otherwise the
// sentence that refuses the role on this agent. `listed` tells whether a model
// id is one of the model catalogue's available models.
std::optional<std::string> off_claude_refusal(const agents::AgentProfile& profile,
                                              const std::optional<roles::Role>& role,
                                              const std::function<bool(const std::string&)>& listed);

// The product-model refusal of a session start: none without a role (or with a
// blank one) or for a role not in the catalogue. May block (it may read the
// model catalogue); callers run it off the window's thread.
std::optional<std::string> corvex_refusal(const agents::AgentProfile& profile, const std::optional<std::string>& role);

}  // namespace corvex::session_start
