/*
 * Decides whether a role's need for Corvex models stops a start on an agent. The role id is
 * trimmed and looked up in the data folder, the model catalogue is read if the role's model has to
 * be checked against it, and the driver check then settles the answer.
 */
#include "session_start/role_refusal.hpp"

#include <nlohmann/json.hpp>

#include "agents/blocking.hpp"
#include "agents/neighbours.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "roles/catalogue.hpp"
#include "roles/launch.hpp"

namespace corvex::session_start {

std::optional<std::string> off_claude_refusal(const agents::AgentProfile& profile,
                                              const std::optional<roles::Role>& role,
                                              const std::function<bool(const std::string&)>& listed) {
    if (profile.driver == "claude-pty") return std::nullopt;
    return roles::corvex_refusal(role, "Corvex models are not available for " + profile.name + " yet", listed);
}

std::optional<std::string> corvex_refusal(const agents::AgentProfile& profile, const std::optional<std::string>& role) {
    if (!role) return std::nullopt;
    std::string id = text::trimmed_ascii(*role);
    if (id.empty()) return std::nullopt;
    agents::Neighbours n = agents::neighbours();
    auto folder = n.data_dir();
    // Not knowing the folder refuses the start: the error's own sentence becomes the refusal.
    if (!folder) return folder.error().message;
    std::optional<roles::Role> found = roles::find(*folder, id);
    if (!found) return std::nullopt;  // the role guard reports a missing role

    Json catalogue = nullptr;
    // Only a role without a source but with a non-blank model needs the catalogue, so other roles
    // skip the blocking read. If the read fails, the catalogue stays null and `lists` is asked
    // with that.
    if (!found->source && !utf8::trim(found->model).empty()) {
        auto models = n.models;
        auto state = agents::blocking::run<Json>([models] { return models->state(false); });
        if (state) catalogue = std::move(*state);
    }
    auto models = n.models;
    return off_claude_refusal(profile, found,
                              [&](const std::string& model) { return models->lists(catalogue, model); });
}

}  // namespace corvex::session_start
