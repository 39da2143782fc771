/*
 * Works out what a session start hands to the companion: environment pairs, a role, a project root
 * and marker files. prepare_spawn settles the role through role_value and, given a folder,
 * prepares it and looks up its root. session_env makes the id and name pairs separately, behind
 * valid_session_id. The parsers answer bad input with a default or an empty value instead of an
 * error.
 */
#include "attach/session.hpp"

#include <algorithm>
#include <array>
#include <cstdio>

#include "attach/binary.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/project_root.hpp"
#include "workspace/workspace_file.hpp"

namespace corvex::attach {

namespace {

// Refused as a requested role, so "queen" comes from the orchestrator flag alone.
constexpr std::array<std::string_view, 6> RESERVED_ROLES{"ops", "debugger", "reviewer", "admin", "coder", "queen"};

bool companion_present() { return binary().has_value(); }

}  // namespace

bool valid_session_id(std::string_view id) {
    // all_of is true for an empty range, so the empty id has to be refused here.
    if (id.empty() || id.size() > 128) return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == ':' || c == '_'; });
}

EnvList session_env(const std::string& id) {
    if (!valid_session_id(id)) return {};
    EnvList env{{"COR_VEX_SESSION_ID", id}};
    if (auto name = workspace::workspace_file::session_name(id)) env.emplace_back("COR_VEX_SESSION_NAME", *name);
    return env;
}

std::string role_value(const std::optional<std::string>& role, bool orchestrator) {
    if (orchestrator) return "queen";
    if (!role) return "worker";
    // A view into role, copied on return. " builder " gives "builder", while "a b" and the
    // reserved "coder" give "worker".
    const std::string_view id = utf8::trim(*role);
    const bool well_formed = !id.empty() && id.size() <= 64 &&
                             std::all_of(id.begin(), id.end(),
                                         [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '_'; });
    if (!well_formed || std::find(RESERVED_ROLES.begin(), RESERVED_ROLES.end(), id) != RESERVED_ROLES.end())
        return "worker";
    return std::string(id);
}

SpawnPrep prepare_spawn(const std::optional<std::string>& folder, const std::optional<std::string>& role,
                        bool orchestrator) {
    SpawnPrep prep;
    const bool companion = folder && companion_present();
    prep.env.emplace_back("COR_VEX_AGENT_ROLE", role_value(role, orchestrator));
    if (!orchestrator) prep.env.emplace_back("COR_VEX_ROLE", "coder");
    // Without a folder the result holds the role pairs alone.
    if (!folder) return prep;
    if (orchestrator) {
        auto made = companion::prepare_queen_dir(*folder);
        if (made) {
            prep.markers = std::move(*made);
        } else {
            std::fprintf(stderr, "orchestrator folder %s: %s\n", folder->c_str(), made.error().message.c_str());
        }
    }
    if (utf8::valid(*folder)) {
        prep.root = companion::project_root(*folder);
        if (prep.root) prep.env.emplace_back("COR_VEX_PROJECT_ROOT", *prep.root);
    }
    // An ordinary session gets markers just when the companion was found; the Orchestrator's were
    // made above without that condition.
    if (!orchestrator && companion) prep.markers = companion::ensure_project_marker(*folder);
    return prep;
}

Mode parse_mode(const std::optional<std::string>& word) {
    if (word && *word == "hybrid") return Mode::Hybrid;
    if (word && *word == "replace") return Mode::Replace;
    return Mode::Unset;
}

std::optional<std::string> own_mcp_tool(std::string_view name) {
    constexpr std::string_view prefix = "mcp__cor-vex__";
    if (!name.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = name.substr(prefix.size());
    // "mcp__cor-vex__read" gives "read"; "mcp__cor-vex__a__b" gives none.
    if (rest.empty() || rest.find("__") != std::string_view::npos) return std::nullopt;
    return std::string(rest);
}

}  // namespace corvex::attach
