#include "attach/settings.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include <nlohmann/json.hpp>

#include "attach/claude_config.hpp"
#include "attach/private_file.hpp"
#include "base/state_file.hpp"
#include "platform/nofollow.hpp"
#include "platform/platform.hpp"

namespace corvex::hooks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kHeaders =
    " -X POST -H 'Content-Type: application/json' -H \"X-WS-Session: $CORVEX_WS_SESSION\" --data-binary @- -K ";

constexpr std::array<std::string_view, 4> kFixedPlugins{
    "rust-analyzer-lsp@claude-plugins-official", "typescript-lsp@claude-plugins-official",
    "gopls-lsp@claude-plugins-official", "pyright-lsp@claude-plugins-official"};

constexpr std::string_view kOverlapMatcher =
    "Edit|Write|MultiEdit|NotebookEdit|mcp__cor-vex__ctx_patch|mcp__cor-vex__ctx_edit|mcp__cor-vex__ctx_write";

std::string settings_sq(const fs::path& path) {
    return platform::Syntax(platform::Syntax::Posix).quote(path.string());
}

Json hook_entry(const std::string& command, int timeout) {
    Json e = Json::object();
    e["type"] = "command";
    e["command"] = command;
    e["timeout"] = timeout;
    return e;
}

const Json* member(const std::optional<Json>& doc, const char* key) {
    if (!doc || !doc->is_object()) return nullptr;
    auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
}

bool regular_file(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool lsp_plugin(const std::string& id, const Json* installed, const fs::path& claude_dir) {
    const std::size_t at = id.find('@');
    const std::string name = id.substr(0, at);
    if (name.find("-lsp") != std::string::npos) return true;
    if (installed && installed->is_object()) {
        if (auto it = installed->find(id); it != installed->end() && it->is_array()) {
            for (const auto& e : *it) {
                if (!e.is_object()) continue;
                auto p = e.find("installPath");
                if (p == e.end() || !p->is_string()) continue;
                const fs::path folder = p->get<std::string>();
                if (regular_file(folder / ".lsp.json")) return true;
                auto manifest = attach::read_json(folder / ".claude-plugin" / "plugin.json");
                if (manifest && manifest->is_object() && manifest->contains("lspServers")) return true;
            }
        }
    }
    if (at == std::string::npos) return false;
    const std::string market = id.substr(at + 1);
    auto doc = attach::read_json(claude_dir / "plugins" / "marketplaces" / market / ".claude-plugin" /
                                 "marketplace.json");
    const Json* plugins = member(doc, "plugins");
    if (!plugins || !plugins->is_array()) return false;
    for (const auto& p : *plugins) {
        if (!p.is_object()) continue;
        auto n = p.find("name");
        if (n != p.end() && n->is_string() && n->get<std::string>() == name && p.contains("lspServers")) return true;
    }
    return false;
}

}  // namespace

fs::path curl_file(const fs::path& folder, std::string_view route) { return folder / (std::string(route) + ".curl"); }

std::string event_command(const fs::path& curl_config) {
    return "curl -s -m 2 -o /dev/null" + std::string(kHeaders) + settings_sq(curl_config) + " >/dev/null 2>&1; exit 0";
}

std::string permit_command(const fs::path& curl_config) {
    return "curl -s -m 6" + std::string(kHeaders) + settings_sq(curl_config) + " 2>/dev/null; exit 0";
}

std::string overlap_command(const fs::path& curl_config) {
    return "curl -s -m " + std::to_string(595) + std::string(kHeaders) + settings_sq(curl_config) +
           " 2>/dev/null; exit 0";
}

Json disabled_plugins(const fs::path& claude_dir) {
    Json map = Json::object();
    for (auto id : kFixedPlugins) map[std::string(id)] = false;
    std::vector<std::string> candidates;
    auto settings = attach::read_json(claude_dir / "settings.json");
    if (const Json* enabled = member(settings, "enabledPlugins"); enabled && enabled->is_object()) {
        for (const auto& [id, value] : enabled->items())
            if (!(value.is_boolean() && !value.get<bool>())) candidates.push_back(id);
    }
    auto installed_doc = attach::read_json(claude_dir / "plugins" / "installed_plugins.json");
    const Json* installed = member(installed_doc, "plugins");
    if (installed && installed->is_object()) {
        for (const auto& [id, _] : installed->items()) candidates.push_back(id);
    }
    for (const auto& id : candidates) {
        if (map.contains(id)) continue;
        if (lsp_plugin(id, installed, claude_dir)) map[id] = false;
    }
    return map;
}

Json settings_document(const fs::path& folder, const fs::path& claude_dir, bool orchestrator) {
    const std::string event = event_command(curl_file(folder, "hook"));
    static constexpr std::array<std::string_view, 13> kEvents{
        "SessionStart", "UserPromptSubmit", "PreToolUse", "PostToolUse", "PostToolUseFailure",
        "PermissionRequest", "PermissionDenied", "Notification", "Stop", "StopFailure",
        "SubagentStart", "SubagentStop", "SessionEnd"};
    Json hooks = Json::object();
    for (auto name : kEvents) {
        Json groups = Json::array();
        Json first = Json::object();
        first["hooks"] = Json::array({hook_entry(event, 5)});
        const bool tool = name == "PreToolUse" || name == "PostToolUse" || name == "PostToolUseFailure" ||
                          name == "PermissionRequest" || name == "PermissionDenied";
        if (tool) first["matcher"] = "*";
        groups.push_back(std::move(first));
        if (name == "PreToolUse") {
            Json second = Json::object();
            if (orchestrator) {
                second["matcher"] = "mcp__cloud__.*";
                second["hooks"] = Json::array({hook_entry(permit_command(curl_file(folder, "permit")), 8)});
            } else {
                second["matcher"] = std::string(kOverlapMatcher);
                second["hooks"] = Json::array({hook_entry(overlap_command(curl_file(folder, "overlap")), 600)});
            }
            groups.push_back(std::move(second));
        }
        hooks[std::string(name)] = std::move(groups);
    }
    Json doc = Json::object();
    doc["hooks"] = std::move(hooks);
    doc["enabledPlugins"] = disabled_plugins(claude_dir);
    Json permissions = Json::object();
    permissions["defaultMode"] = "auto";
    permissions["deny"] = Json::array({"EnterPlanMode"});
    doc["permissions"] = std::move(permissions);
    return doc;
}

Status write_settings(const fs::path& target, std::uint16_t port, const std::string& token, bool orchestrator) {
    const fs::path folder = target.parent_path();
    if (!folder.empty()) TRY_VOID(nofollow::make_folders(folder));
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/";
    for (std::string_view route : {"hook", "permit", "overlap"}) {
        TRY_VOID(attach::write_private_text(curl_file(folder, route),
                                            "url = \"" + base + std::string(route) + "/" + token + "\"\n"));
    }
    TRY(auto text, attach::indented(settings_document(folder, hooks::claude_config_dir(), orchestrator)));
    // The data folder's temporaries all take one name, which the start-up
    // sweep knows.
    return attach::write_via(target, state_file::temporary_path(target), text);
}

}  // namespace corvex::hooks
