// A role on Claude Code's command line: model, effort, permission mode, tool
// lists and the appended brief, as one text quoted for the shell that runs
// the command; which role's rights apply to a session; and the refusal of a
// role whose Corvex model cannot be served.
//
// Unusable values are dropped, never reported: a model that breaks the
// model-name rule falls back to the role's, an unknown effort or requested
// permission to the role's, tool entries with a comma are left out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.hpp"
#include "roles/brief.hpp"
#include "roles/records.hpp"

namespace corvex::app {
struct AppState;
}  // namespace corvex::app

namespace corvex::roles {

// What the brief needs besides the role.
struct BriefFacts {
    Repo repo = {};
    bool solo = false;
};

// One Claude Code start in a role, as the session start asks for it.
struct LaunchRequest {
    std::string session = {};
    std::optional<std::string> role = {};
    std::optional<std::string> model = {};
    std::optional<std::string> effort = {};
    std::optional<std::string> permission = {};
    std::optional<std::string> lead = {};
    // Present only for a session on this computer that gets the build-host
    // note; empty names the default build host.
    std::optional<std::string> build_host = {};
    platform::Syntax syntax = platform::Syntax::Posix;
    bool worker_prompt = false;
    bool balance = false;  // the session runs on the person's Corvex balance
    BriefFacts facts = {};
    std::optional<std::string> team_decisions = {};
    std::optional<std::uint64_t> task = {};
};

// The launch text: every argument quoted for `request.syntax`, each after one
// space. Appends the worker MCP configuration's path to `mcp_configs` when
// one is written for the session. Never fails; a failed worker configuration
// is reported on standard error ("worker mcp config: ...").
std::string role_args(const app::AppState& state, const LaunchRequest& request,
                      std::vector<std::string>& mcp_configs);

// The arguments of a session that has a role.
std::vector<std::string> claude_args(const Role& role, const std::optional<std::string>& model,
                                     const std::optional<std::string>& effort,
                                     const std::optional<std::string>& permission, const BriefFacts& facts);

// "--model" and "--effort", each only when its value is usable.
std::vector<std::string> override_args(const std::optional<std::string>& model,
                                       const std::optional<std::string>& effort);

// "--permission-mode" for "auto" or "default" exactly; nothing otherwise.
std::vector<std::string> permission_args(const std::optional<std::string>& permission);

// The mode a session starts in, or none for Claude Code's own default: a
// requested "auto" or "default" wins; else the role's "plan", "auto",
// "acceptEdits" or "dontAsk".
std::optional<std::string> start_permission(const std::optional<Role>& role,
                                            const std::optional<std::string>& requested);

// "default".
std::string default_permission();

// The refusal of a role that needs a model from Corvex that cannot be served
// now; `is_corvex_model` tells a Corvex model by its (trimmed) name.
std::optional<std::string> corvex_refusal(const std::optional<Role>& role, const std::optional<std::string>& reason,
                                          const std::function<bool(const std::string&)>& is_corvex_model);

// The role whose rights apply to a session, or none: none for the
// Orchestrator's own session, while the catalogue does not enforce rights,
// and for a role that is not profiled.
std::optional<Role> rights_role(const app::AppState& state, bool orchestrator, const std::optional<std::string>& role);

// Appends `text` after a blank line to the value of the first
// "--append-system-prompt", or adds the option with `text` at the end.
void append_prompt(std::vector<std::string>& args, std::string_view text);

// `args`, each quoted for `syntax` and preceded by one space.
std::string launch_text(const std::vector<std::string>& args, platform::Syntax syntax);

}  // namespace corvex::roles
