/*
 * Prepares the start of the Orchestrator's Claude Code process: a config file that points it at
 * the local server, and the argument text that fixes its model, brief and tools. The gateway
 * helpers decide whether the chosen model can be served, and `claude_args_model` fails with their
 * refusal text when it can't.
 */
#include "orchestrator/launch.hpp"

#include <nlohmann/json.hpp>

#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "command/registry.hpp"
#include "orchestrator/brief.hpp"
#include "orchestrator/queen_agent.hpp"

namespace corvex::queen {

Json mcp_config(std::uint16_t port, std::string_view token) {
    Json cloud = Json::object();
    cloud["type"] = "http";
    cloud["url"] = "http://127.0.0.1:" + std::to_string(port) + "/mcp/" + std::string(token);
    Json servers = Json::object();
    servers["cloud"] = std::move(cloud);
    Json doc = Json::object();
    doc["mcpServers"] = std::move(servers);
    return doc;
}

Status write_mcp_config(const std::filesystem::path& path, std::uint16_t port, std::string_view token) {
    // The file holds the token, hence owner-only access.
    return state_file::write_atomic(path, mcp_config(port, token).dump(2), {.mode = 0600});
}

std::string refusal_text(const std::optional<std::string>& note) {
    std::string out = "The Orchestrator runs on a model from Corvex, and Corvex cannot serve it for this conversation";
    if (note) out += " (" + *note + ")";
    out += ", so it did not start. Choose another model for it under Settings \u203a Agents & models, or start it "
           "again when models from Corvex are available.";
    return out;
}

std::optional<std::string> corvex_refusal(bool gateway_model, const std::optional<std::string>& note) {
    if (!gateway_model) return std::nullopt;
    return refusal_text(note);
}

// A blank model counts as none.
bool wants_gateway(bool gateway_on, bool gateway_model, const std::optional<std::string>& model) {
    return gateway_on && gateway_model && model && !utf8::trim(*model).empty();
}

// Admits 1 to 64 bytes from a fixed ASCII set: "model-1[x]" passes, "a b" fails on the space.
bool acceptable_model(std::string_view model) {
    if (model.empty() || model.size() > 64) return false;
    for (const char c : model) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '/' || c == ':' || c == '[' || c == ']' || c == '_';
        if (!ok) return false;
    }
    return true;
}

Result<std::string> claude_args_model(bool ask, platform::Syntax syntax, const std::optional<std::string>& model,
                                      bool gateway_model, bool gateway_serves, bool strict) {
    const std::string trimmed = model ? std::string(utf8::trim(*model)) : std::string();
    const bool given = !trimmed.empty();
    std::string chosen;
    // Both flags must agree. With both off, an unusable name falls back to the default; with both
    // on, it fails. One on and the other off fails whatever the model.
    if (!gateway_model && !gateway_serves) {
        chosen = given && acceptable_model(trimmed) ? trimmed : std::string(kDefaultModel);
    } else if (gateway_model && gateway_serves && given && acceptable_model(trimmed)) {
        chosen = trimmed;
    } else {
        // The gateway is involved but cannot carry this model.
        return fail(refusal_text(std::nullopt));
    }

    std::string allowed;
    // Asking lists only the pass tools, so "a" and "b" give "mcp__cloud__a,mcp__cloud__b".
    // Otherwise the bare server name covers all its tools.
    if (ask) {
        for (std::string_view name : queen_agent::kPassTools) {
            if (!allowed.empty()) allowed += ',';
            allowed += "mcp__cloud__";
            allowed += name;
        }
    } else {
        allowed = "mcp__cloud";
    }

    // Each piece starts with a space, so the result can follow a program name directly.
    std::string out;
    if (strict) out += " --strict-mcp-config";
    out += " --model " + syntax.quote(chosen);
    out += " --effort " + std::string(kDefaultEffort);
    out += " --append-system-prompt " + syntax.quote(claude_brief());
    out += " --allowedTools " + syntax.quote(allowed);
    out += " --disallowedTools " + syntax.quote(kDeniedTools);
    return out;
}

void register_launch_commands(command::Registry& registry) {
    // The offered default, not the person's current choice.
    registry.add("queen_model", [](command::Call&) -> Result<Json> {
        Json out = Json::object();
        out["model"] = kDefaultModel;
        out["effort"] = kDefaultEffort;
        return out;
    });
}

}  // namespace corvex::queen
