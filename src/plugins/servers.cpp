/*
 * Gathers MCP servers from every source into one list and turns it into the JSON of the page.
 * raw_list() reads the agents' files in a fixed order, then the servers kept aside, the plugins'
 * and, if asked, the app's own. read_doc() drops the servers with a pending removal, passes the
 * others through shown(), and adds skills, problems and agents. Masking happens in shown(), so a
 * Raw must not be handed to the front end directly.
 */
#include "plugins/servers.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "acp/driver.hpp"
#include "base/json_parse.hpp"
#include "plugins/files.hpp"
#include "plugins/mask.hpp"
#include "plugins/skills.hpp"
#include "plugins/toml.hpp"
#include "roles/catalogue.hpp"

namespace corvex::plugins {
namespace {

// The lock text for a project's servers when Claude's own file has no readable record of that
// project.
constexpr std::string_view kServersNotOpened =
    "Claude Code has not opened this project yet. Open it in Claude Code once; then this switch turns the server off "
    "for you only.";

// A JSON file of another program that may be missing or damaged: none then.
std::optional<Json> servers_json_or_none(const fs::path& path) {
    auto text = read_opt(path);
    // read_opt() answers in two layers, a failed read and a file that is not there; both end as
    // none here.
    if (!text || !*text) return std::nullopt;
    auto parsed = corvex::parse_json(**text);
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
}

Json servers_problem(const Loc& place, std::string reason) {
    return Json{{"agent", place.agent}, {"scope", place.scope}, {"file", tilde(place.file)}, {"reason", std::move(reason)}};
}

// This is also the order of servers and problems on the page. The size is written out, so a new
// place needs it raised too.
constexpr std::array<std::pair<std::string_view, std::string_view>, 11> kServersPlaceOrder = {{
    {"claude", "user"}, {"claude", "local"}, {"claude", "project"}, {"codex", "user"}, {"cursor", "user"},
    {"cursor", "project"}, {"gemini", "user"}, {"gemini", "project"}, {"qwen", "user"}, {"qwen", "project"},
    {"copilot", "user"},
}};

}  // namespace

// Joins two files: installed_plugins.json says which plugins exist and where, settings.json which
// of them are on. Without the first the answer is empty; without the second the plugins are still
// listed, as switched off.
std::vector<ClaudePlugin> claude_plugins(const fs::path& claude_dir) {
    std::vector<ClaudePlugin> out;
    auto installed = servers_json_or_none(claude_dir / "plugins" / "installed_plugins.json");
    if (!installed || !installed->is_object()) return out;
    auto settings = servers_json_or_none(claude_dir / "settings.json");
    auto plugins = installed->find("plugins");
    if (plugins == installed->end() || !plugins->is_object()) return out;
    for (const auto& [id, value] : plugins->items()) {
        const Json* desc = &value;
        // An id may hold one description or an array of them. Of an array the first element is
        // used, and an empty array gives no plugin.
        if (value.is_array()) {
            if (value.empty()) continue;
            desc = &value[0];
        }
        if (!desc->is_object()) continue;
        auto path = desc->find("installPath");
        if (path == desc->end() || !path->is_string()) continue;
        // On only when `enabledPlugins` says true for this very id; a missing entry or one that is
        // not a boolean means off.
        bool enabled = false;
        if (settings && settings->is_object()) {
            if (auto ep = settings->find("enabledPlugins"); ep != settings->end() && ep->is_object()) {
                if (auto e = ep->find(id); e != ep->end() && e->is_boolean()) enabled = e->get<bool>();
            }
        }
        out.push_back(ClaudePlugin{id, fs::path(path->get<std::string>()), enabled});
    }
    std::sort(out.begin(), out.end(), [](const ClaudePlugin& a, const ClaudePlugin& b) { return a.id < b.id; });
    return out;
}

Listing raw_list(const Paths& paths, const std::optional<fs::path>& project, bool with_app) {
    Listing out;
    // ~/.claude.json holds the user place, the local place and Claude's
    // record of the project: read and parsed once (it may be large).
    std::optional<Result<std::optional<std::string>>> claude_text;
    // In both caches the outer optional means "not tried yet". The Result inside may be a failure,
    // which is remembered as well, so a damaged file is not parsed again for the next place.
    std::optional<Result<Json>> claude_doc;
    auto read_place = [&](const fs::path& file) -> Result<std::optional<std::string>> {
        if (file != paths.claude_json) return read_opt(file);
        if (!claude_text) claude_text = read_opt(file);
        return *claude_text;
    };
    // Once the cache is filled `text` is ignored for ~/.claude.json. That holds because both
    // callers pass what read_place() gave for the same file.
    auto parse_place = [&](const fs::path& file, const std::optional<std::string>& text) -> Result<Json> {
        if (file != paths.claude_json) return parse_json(file, text);
        if (!claude_doc) claude_doc = parse_json(file, text);
        return *claude_doc;
    };

    for (const auto& [agent, scope] : kServersPlaceOrder) {
        auto place = loc(paths, agent, scope, project);
        // A place that loc() does not give is passed over without a problem being reported.
        if (!place) continue;
        auto text = read_place(place->file);
        if (!text) {
            out.problems.push_back(servers_problem(*place, text.error().message));
            continue;
        }
        // No file means nothing is configured there, which is not a problem to report.
        if (!*text) continue;
        const std::string file = tilde(place->file);
        if (place->toml) {
            auto servers = toml_servers(**text);
            if (!servers) {
                out.problems.push_back(servers_problem(
                    *place, "It does not read as TOML; its servers are not shown and the app does not change it."));
                continue;
            }
            for (const TomlServer& s : *servers) {
                TomlEntry def = toml_definition(s);
                Raw r{.agent = std::string(agent), .scope = std::string(scope), .name = s.name, .file = file,
                      .entry = std::move(def.entry), .lock = std::nullopt, .plugin_root = std::nullopt,
                      .plugin = std::nullopt, .roles = std::nullopt, .enabled = def.enabled, .editable = true};
                // Still listed, so the person sees it, but neither the switch nor a removal may
                // touch it: stage_remove() accepts only editable servers.
                if (!s.table || s.written_inline) {
                    r.editable = false;
                    r.lock = s.name + " is written inline in ~/.codex/config.toml; change it there.";
                }
                out.servers.push_back(std::move(r));
            }
            continue;
        }
        auto doc = parse_place(place->file, *text);
        if (!doc) {
            out.problems.push_back(servers_problem(*place, doc.error().message));
            continue;
        }
        // For a project's servers the definition stays in the project's file when one is switched
        // off; the names that are off stand in Claude's record of the project in ~/.claude.json.
        std::vector<std::string> off;
        bool claude_knows = true;
        const bool claude_project = agent == "claude" && scope == "project";
        if (claude_project) {
            // Starts as unknown and turns true only when the whole chain below succeeds. If the
            // file is missing, unreadable or has no record of the project, each server of this
            // place gets the lock text.
            claude_knows = false;
            auto ct = read_place(paths.claude_json);
            if (ct && *ct) {
                auto cd = parse_place(paths.claude_json, *ct);
                if (cd) {
                    // `project` is dereferenced without a test, which relies on loc() giving
                    // Claude's project place only when a project is open.
                    if (auto key = claude_project_key(*cd, *project)) {
                        claude_knows = true;
                        // The non-const operator[] would add a null for a missing name, but `cd`
                        // is a copy, so the cached document stays as it was read.
                        const Json& rec = (*cd)["projects"][*key];
                        if (auto d = rec.find("disabledMcpjsonServers"); d != rec.end() && d->is_array()) {
                            for (const Json& n : *d) {
                                if (n.is_string()) off.push_back(n.get<std::string>());
                            }
                        }
                    }
                }
            }
        }
        const Json* servers = map_at(*doc, place->keys);
        // A file that parses but has no servers under the place's keys adds nothing and is no
        // problem.
        if (!servers) continue;
        for (const auto& [name, value] : servers->items()) {
            if (!value.is_object()) continue;
            Raw r{.agent = std::string(agent), .scope = std::string(scope), .name = name, .file = file,
                  .entry = entry_json(agent, value), .lock = std::nullopt, .plugin_root = std::nullopt,
                  .plugin = std::nullopt, .roles = std::nullopt, .enabled = true, .editable = true};
            if (claude_project) {
                // With `off` holding "search", the server "search" is listed as disabled and
                // "docs" as enabled; neither is left out.
                r.enabled = std::find(off.begin(), off.end(), name) == off.end();
                if (!claude_knows) r.lock = std::string(kServersNotOpened);
            } else {
                r.lock = lock_reason(agent, scope);
            }
            out.servers.push_back(std::move(r));
        }
    }

    // A server kept aside is no longer in its agent's file, so the loop above cannot have met it.
    // It is added from its stored entry, switched off but editable, so that it can be switched on
    // or removed.
    for (const Json& el : load_list(paths.state_dir / "disabled.json")) {
        if (!el.is_object()) continue;
        auto str = [&](const char* k) -> const Json* {
            auto it = el.find(k);
            return it != el.end() && it->is_string() ? &*it : nullptr;
        };
        const Json* agent = str("agent");
        const Json* scope = str("scope");
        const Json* name = str("name");
        if (!agent || !scope || !name) continue;
        // A record with a folder belongs to that project alone: one for /work/a is skipped while
        // /work/b or no project is open. A record without a folder, or with an empty one, is shown
        // everywhere.
        if (const Json* cwd = str("cwd"); cwd && !cwd->get_ref<const std::string&>().empty()) {
            if (!project || path_text(*project) != cwd->get_ref<const std::string&>()) continue;
        }
        auto place = loc(paths, agent->get<std::string>(), scope->get<std::string>(), project);
        // The servers of a TOML place carry their own enabled flag and were listed from the file
        // above.
        if (!place || place->toml) continue;
        auto entry = el.find("entry");
        if (entry == el.end() || !entry->is_object()) continue;
        out.servers.push_back(Raw{.agent = std::string(place->agent), .scope = std::string(place->scope),
                                  .name = name->get<std::string>(), .file = tilde(place->file),
                                  .entry = entry_json(place->agent, *entry), .lock = std::nullopt,
                                  .plugin_root = std::nullopt, .plugin = std::nullopt, .roles = std::nullopt,
                                  .enabled = false, .editable = true});
    }

    for (const ClaudePlugin& plugin : claude_plugins(paths.claude_dir)) {
        // The part before the "@": "tools@market" gives "tools". Without an "@" find() answers
        // npos and substr() keeps the whole id.
        const std::string pname = plugin.id.substr(0, plugin.id.find('@'));
        const fs::path mcp = plugin.install_path / ".mcp.json";
        auto doc = servers_json_or_none(mcp);
        if (!doc || !doc->is_object()) continue;
        const Json* servers = &*doc;
        // The servers may stand under `mcpServers` or directly at the top of the file; the top is
        // the fallback.
        if (auto it = doc->find("mcpServers"); it != doc->end()) servers = &*it;
        if (!servers->is_object()) continue;
        for (const auto& [name, value] : servers->items()) {
            if (!value.is_object()) continue;
            // A disabled plugin's servers are listed too, as switched off. They are not editable
            // here, since they follow the plugin's own state. The server "search" of the plugin
            // "tools" is named "plugin:tools:search".
            out.servers.push_back(Raw{.agent = "claude", .scope = "plugin", .name = "plugin:" + pname + ":" + name,
                                      .file = tilde(mcp), .entry = entry_json("claude", value), .lock = std::nullopt,
                                      .plugin_root = plugin.install_path, .plugin = plugin.id, .roles = std::nullopt,
                                      .enabled = plugin.enabled, .editable = false});
        }
    }

    if (with_app) {
        for (const agents::McpServer& s : acp::default_mcp_servers()) {
            Entry e{.transport = "stdio", .command = s.command, .args = s.args, .url = {}, .env = s.env, .headers = {}};
            out.servers.push_back(Raw{.agent = "app", .scope = "app", .name = s.name, .file = {}, .entry = std::move(e),
                                      .lock = std::nullopt, .plugin_root = std::nullopt, .plugin = std::nullopt,
                                      .roles = std::nullopt, .enabled = true, .editable = false});
        }
        std::vector<std::string> roles;
        for (const roles::Role& role : roles::load(paths.data).roles) {
            if (role.cloud) roles.push_back(role.name);
        }
        // Taken before the list is moved into the record below; afterwards `roles` could no longer
        // be asked.
        const bool used = !roles.empty();
        // One row stands for all cloud roles. It has no address or command, and it counts as
        // enabled when at least one role uses the cloud.
        out.servers.push_back(Raw{.agent = "app", .scope = "roles", .name = "cloud", .file = {},
                                  .entry = Entry{.transport = "http", .command = {}, .args = {}, .url = {}, .env = {},
                                                 .headers = {}},
                                  .lock = std::nullopt, .plugin_root = std::nullopt, .plugin = std::nullopt,
                                  .roles = std::move(roles), .enabled = used, .editable = false});
    }
    return out;
}

// Finds the test result by the same key that names the server elsewhere, so `project` must be the
// one the listing was made for.
Json shown(const Raw& r, const std::optional<fs::path>& project, const std::vector<Json>& tests) {
    const std::string key = rec_key(r.agent, r.scope, project, r.name);
    // Stays null, which the page receives as `test`, when no record matches. The first record with
    // the key decides, even if it has no result.
    Json test;
    for (const Json& t : tests) {
        if (!t.is_object()) continue;
        auto k = t.find("key");
        if (k == t.end() || !k->is_string() || k->get_ref<const std::string&>() != key) continue;
        if (auto res = t.find("result"); res != t.end()) test = *res;
        break;
    }
    Json args = Json::array();
    // Masking comes first, so mask_args() judges the arguments as they were written and not with
    // the home folder already shortened.
    for (const std::string& a : mask_args(r.entry.args)) args.push_back(tilde_in(a));
    const std::string& cmd = r.entry.command;
    auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(); };
    // Null means the server has nothing to do with roles; the cloud row gives an array, empty when
    // no role uses it.
    Json roles;
    if (r.roles) roles = Json(*r.roles);
    // A command that contains "://" is masked like an address; for any other only the home folder
    // is shortened. Optional fields are sent as null rather than left out, so each object has the
    // same members.
    return Json{{"agent", r.agent},
                {"scope", r.scope},
                {"name", r.name},
                {"file", r.file},
                {"transport", r.entry.transport},
                {"command", cmd.find("://") != std::string::npos ? mask_url(cmd) : tilde_in(cmd)},
                {"args", std::move(args)},
                {"url", mask_url(r.entry.url)},
                {"env", shown_vars(r.entry.env)},
                {"headers", shown_vars(r.entry.headers)},
                {"enabled", r.enabled},
                {"editable", r.editable},
                {"lock", opt(r.lock)},
                {"plugin", opt(r.plugin)},
                {"roles", std::move(roles)},
                {"test", std::move(test)}};
}

Json read_doc(const Paths& paths, const std::optional<fs::path>& project) {
    std::vector<std::string> pending;
    // Only the keys are needed. The definitions still stand in the agents' files while a removal
    // is pending, so withdrawing the record is enough to make the server appear again.
    for (const Json& p : load_list(paths.state_dir / "pending.json")) {
        if (p.is_object() && p.contains("key") && p["key"].is_string()) pending.push_back(p["key"].get<std::string>());
    }
    Listing listing = raw_list(paths, project, true);
    const std::vector<Json> tests = load_list(paths.state_dir / "tests.json");
    Json servers = Json::array();
    for (const Raw& r : listing.servers) {
        const std::string key = rec_key(r.agent, r.scope, project, r.name);
        if (std::find(pending.begin(), pending.end(), key) != pending.end()) continue;
        servers.push_back(shown(r, project, tests));
    }
    // One array collects the skills of all folders, and skills_in() stops adding once it holds
    // kSkillsListed. The order below therefore decides which folders get room first.
    Json skills = Json::array();
    skills_in(paths.claude_dir / "skills", "claude", "user", nullptr, skills);
    if (project) skills_in(*project / ".claude" / "skills", "claude", "project", nullptr, skills);
    for (const ClaudePlugin& plugin : claude_plugins(paths.claude_dir))
        skills_in(plugin.install_path / "skills", "claude", "plugin", &plugin, skills);
    // Codex has two user folders that are read; add_skill() writes to this first one for the user
    // scope.
    skills_in(paths.home / ".codex" / "skills", "codex", "user", nullptr, skills);
    skills_in(paths.home / ".agents" / "skills", "codex", "user", nullptr, skills);
    if (project) skills_in(*project / ".agents" / "skills", "codex", "project", nullptr, skills);
    Json problems = Json::array();
    for (Json& p : listing.problems) problems.push_back(std::move(p));
    return Json{{"servers", std::move(servers)},
                {"skills", std::move(skills)},
                {"problems", std::move(problems)},
                {"agents", agents_list(paths, project.has_value())}};
}

}  // namespace corvex::plugins
