/*
 * Maps an agent and a scope to the file and key path that hold its MCP servers, and decides
 * whether a project folder may be used. One constant table drives both the lookup in loc and the
 * scopes reported by agents_list, so the two agree. Project folders are checked against the roots
 * in the workspace document, which is read again on each check. Paths are compared by components
 * first, then as text, then in canonical form. Nothing is cached here.
 */
#include "plugins/places.hpp"

#include <algorithm>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::plugins {

std::string tilde(const std::filesystem::path& path) { return tilde_in(utf8::lossy(path.native())); }

std::string path_text(const fs::path& path) { return utf8::lossy(path.native()); }

namespace {

// The workspace document is the front end's; it may be large.
constexpr std::uintmax_t kPlacesWorkspaceMax = 64u << 20;

struct PlaceRow {
    std::string_view agent;
    std::string_view scope;
    enum class Base { ClaudeJson, Home, Project } base;
    std::string_view rel;  // below home or project; empty for claude_json
    bool local = false;    // Claude's per-project entry in claude_json
    bool toml = false;
};

// Row order is the order in which agents_list reports an agent's scopes. A new row is picked up by
// loc at once, but agents_list shows it only if its agent is in kAgents too.
constexpr std::array<PlaceRow, 11> kPlaces = {{
    {"claude", "user", PlaceRow::Base::ClaudeJson, "", false, false},
    {"claude", "local", PlaceRow::Base::ClaudeJson, "", true, false},
    {"claude", "project", PlaceRow::Base::Project, ".mcp.json", false, false},
    {"codex", "user", PlaceRow::Base::Home, ".codex/config.toml", false, true},
    {"cursor", "user", PlaceRow::Base::Home, ".cursor/mcp.json", false, false},
    {"cursor", "project", PlaceRow::Base::Project, ".cursor/mcp.json", false, false},
    {"gemini", "user", PlaceRow::Base::Home, ".gemini/settings.json", false, false},
    {"gemini", "project", PlaceRow::Base::Project, ".gemini/settings.json", false, false},
    {"qwen", "user", PlaceRow::Base::Home, ".qwen/settings.json", false, false},
    {"qwen", "project", PlaceRow::Base::Project, ".qwen/settings.json", false, false},
    {"copilot", "user", PlaceRow::Base::Home, ".copilot/mcp-config.json", false, false},
}};

bool places_project_scope(std::string_view scope) { return scope == "local" || scope == "project"; }

// An absolute folder named by an environment variable, else none.
std::optional<fs::path> places_abs_env(std::string_view name) {
    auto v = platform::env_text(name);
    if (!v || v->empty() || v->front() != '/') return std::nullopt;
    return fs::path(*v);
}

// Names any other agent "Qwen", so the caller must have narrowed the agent to these three first,
// as lock_reason does.
std::string_view places_display(std::string_view agent) {
    if (agent == "cursor") return "Cursor";
    if (agent == "gemini") return "Gemini";
    return "Qwen";
}

// Comparing whole components keeps "/a/bc" out of "/a/b", which a plain prefix test would let in.
// A root without components matches any path.
bool places_starts_by_components(const fs::path& path, const fs::path& root) {
    auto r = root.begin();
    auto p = path.begin();
    for (; r != root.end(); ++r, ++p) {
        if (p == path.end() || *p != *r) return false;
    }
    return true;
}

}  // namespace

Paths Paths::real() {
    Paths p;
    p.home = platform::home_var_os().value_or(fs::path());
    auto config = places_abs_env("CLAUDE_CONFIG_DIR");
    // With the variable set, the user file lies inside the configuration folder; without it, the
    // file lies beside ".claude" in the home folder, not in it.
    p.claude_json = config ? *config / ".claude.json" : p.home / ".claude.json";
    p.claude_dir = config ? *config : p.home / ".claude";
    p.data = platform::app_data_dir();
    p.state_dir = p.data / "plugins";
    p.workspace = p.data / "workspace.json";
    return p;
}

Result<Loc> loc(const Paths& paths, std::string_view agent, std::string_view scope,
                const std::optional<fs::path>& project) {
    for (const PlaceRow& row : kPlaces) {
        if (row.agent != agent || row.scope != scope) continue;
        // The agent and scope views are taken from the table, not from the arguments, so they
        // point at literals and stay valid after the caller's strings are gone.
        Loc out{.file = {}, .keys = {"mcpServers"}, .agent = row.agent, .scope = row.scope, .toml = row.toml};
        // Tested only once a row has matched, so an unknown pair gets the "keeps no" sentence even
        // when the project is missing as well. The dereferences of the project below rely on this
        // test.
        if (places_project_scope(scope) && !project) return fail("Pick a project for a project server.");
        switch (row.base) {
        case PlaceRow::Base::ClaudeJson: out.file = paths.claude_json; break;
        case PlaceRow::Base::Home: out.file = paths.home / row.rel; break;
        case PlaceRow::Base::Project: out.file = *project / row.rel; break;
        }
        // The project's path is one single key, slashes included: for "/home/a/app" the keys are
        // "projects", "/home/a/app", "mcpServers".
        if (row.local) out.keys = {"projects", path_text(*project), "mcpServers"};
        if (row.toml) out.keys.clear();
        return out;
    }
    return fail(utf8::shortened(agent) + " keeps no " + utf8::shortened(scope) + " servers the app can change.");
}

Status check_place(const fs::path& workspace, std::string_view scope, const std::optional<fs::path>& project) {
    if (!places_project_scope(scope)) return {};
    if (!project) return fail("Pick a project for a project server.");
    return known_project(workspace, *project);
}

Status known_project(const fs::path& workspace, const fs::path& folder) {
    Json doc;
    // A file that is missing, unreadable or not JSON leaves the document null. No project is then
    // found, and the folder is refused.
    if (auto bytes = state_file::read_bytes(workspace, kPlacesWorkspaceMax); bytes && *bytes) {
        if (auto parsed = corvex::parse_json(**bytes)) doc = std::move(*parsed);
    }
    const Json* projects = doc.is_object() && doc.contains("projects") ? &doc["projects"] : nullptr;
    if (projects && projects->is_array()) {
        for (const Json& p : *projects) {
            if (!p.is_object() || !p.contains("root") || !p["root"].is_string()) continue;
            fs::path root(p["root"].get<std::string>());
            // The root has to be absolute: an empty one has no components, so `inside` would
            // accept any folder for it.
            if (!root.is_absolute() || !inside(folder, root)) continue;
            // A folder such as "/p/../x" starts with the root "/p" by its components although it
            // names a place outside it, so a ".." anywhere refuses the folder.
            bool clean = folder.is_absolute() &&
                         std::none_of(folder.begin(), folder.end(), [](const fs::path& c) { return c == ".."; });
            if (clean) return {};
            // The test above depends on the folder alone, so no later root could change its
            // result.
            break;
        }
    }
    return fail(tilde(folder) + " is not one of your projects; add it as a project first.");
}

bool inside(const fs::path& path, const fs::path& root) {
    if (places_starts_by_components(path, root)) return true;
    std::string p = path_text(path);
    std::string r = path_text(root);
    while (!r.empty() && r.back() == '/') r.pop_back();
    // Helps where a root was saved with a final slash: "/a/b/" ends in an empty component and
    // fails the first test for "/a/b/c", but matches once stripped to "/a/b". The root "/" is
    // stripped to nothing and skipped, since the component test already covers absolute paths.
    if (!r.empty()) {
        if (p == r) return true;
        if (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/') return true;
    }
    std::error_code e1, e2;
    // Resolves links on both sides, so a folder reached through a link still counts as inside.
    // Both paths must exist; an error on either one means no match.
    fs::path cp = fs::canonical(path, e1);
    fs::path cr = fs::canonical(root, e2);
    return !e1 && !e2 && places_starts_by_components(cp, cr);
}

std::optional<fs::path> agent_dir(const fs::path& home, std::string_view agent) {
    if (agent == "claude") return std::nullopt;
    for (std::string_view a : kAgents) {
        if (a == agent) return home / ("." + std::string(a));
    }
    return std::nullopt;
}

std::optional<fs::path> cwd_of(const std::optional<std::string>& cwd) {
    if (!cwd || cwd->empty()) return std::nullopt;
    return fs::path(*cwd);
}

// The canonical path is a candidate only while the folder exists; the path as given is tried in
// any case. A key whose value is not an object is passed over, so a caller that gets a key can
// treat its value as an object.
std::optional<std::string> claude_project_key(const Json& doc, const fs::path& project) {
    if (!doc.is_object() || !doc.contains("projects") || !doc["projects"].is_object()) return std::nullopt;
    const Json& projects = doc["projects"];
    std::vector<std::string> candidates;
    std::error_code ec;
    fs::path canon = fs::canonical(project, ec);
    if (!ec) candidates.push_back(path_text(canon));
    candidates.push_back(path_text(project));
    for (const std::string& c : candidates) {
        auto it = projects.find(c);
        if (it != projects.end() && it->is_object()) return c;
    }
    return std::nullopt;
}

std::optional<std::string> lock_reason(std::string_view agent, std::string_view scope) {
    if (scope != "project" || (agent != "cursor" && agent != "gemini" && agent != "qwen")) return std::nullopt;
    std::string name(places_display(agent));
    return name + " has no switch for one person: turning it off here would change the project's file for everyone. "
                  "Turn it off in " + name + ", or remove it.";
}

Json agents_list(const Paths& paths, bool with_project) {
    Json out = Json::array();
    for (std::string_view agent : kAgents) {
        // Stays true for Claude, for which agent_dir names no folder. For the other agents an
        // error while looking at the folder counts as not present.
        bool present = true;
        if (auto dir = agent_dir(paths.home, agent)) {
            std::error_code ec;
            present = fs::is_directory(*dir, ec);
        }
        Json scopes = Json::array();
        for (const PlaceRow& row : kPlaces) {
            if (row.agent == agent && (with_project || row.scope == "user")) scopes.push_back(row.scope);
        }
        out.push_back(Json{{"id", agent}, {"present", present}, {"scopes", std::move(scopes)}});
    }
    return out;
}

}  // namespace corvex::plugins
