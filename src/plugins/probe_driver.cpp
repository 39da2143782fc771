#include "plugins/probe.hpp"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "platform/shellenv.hpp"
#include "plugins/approval.hpp"
#include "plugins/files.hpp"
#include "plugins/places.hpp"
#include "plugins/probe_http.hpp"
#include "plugins/servers.hpp"

extern char** environ;

namespace corvex::plugins {
namespace {

constexpr std::size_t kDriverResultsKept = 400;

EnvMap driver_env() {
    if (auto login = shellenv::login_env()) return EnvMap(login->begin(), login->end());
    EnvMap own;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        std::size_t eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        own.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return own;
}

}  // namespace

Result<Json> test(const Paths& paths, const std::optional<fs::path>& project, std::string_view agent,
                  std::string_view scope, std::string_view name, const std::optional<std::string>& approve) {
    TRY_VOID(check_place(paths.workspace, scope, project));
    Listing listing = raw_list(paths, project, agent == "app");
    const Raw* found = nullptr;
    for (const Raw& r : listing.servers) {
        if (r.agent == agent && r.scope == scope && r.name == name) {
            found = &r;
            break;
        }
    }
    if (!found) return fail(utf8::shortened(name) + " is not configured any more.");
    if (found->scope == "roles")
        return fail(std::string(name) +
                    " gets its own address in each Claude Code session with cloud tools, so it is not tested here.");
    std::optional<fs::path> folder;
    if (project && scope == "project") folder = *project;
    else if (agent != "claude" && agent != "app") folder = paths.home;
    if (folder) {
        const std::string hash = run_hash(*found, *folder);
        TRY(bool ok, approved(paths.state_dir, *folder, hash, approve));
        if (!ok) return confirm_of(*found, *folder, hash);
    }
    EnvMap map = driver_env();
    if (found->plugin_root) map["CLAUDE_PLUGIN_ROOT"] = path_text(*found->plugin_root);
    fs::path cwd = paths.home;
    if (project) {
        std::error_code ec;
        if (fs::is_directory(*project, ec) && known_project(paths.workspace, *project)) cwd = *project;
    }
    const Entry& e = found->entry;
    Json result = e.transport == "sse"     ? test_sse(e, map)
                  : e.transport == "stdio" ? test_stdio(e, cwd, map)
                                           : test_http(e, map);
    const std::string key = rec_key(agent, scope, project, name);
    std::lock_guard lock(STORE);
    const fs::path file = paths.state_dir / "tests.json";
    std::vector<Json> list = load_list(file);
    std::erase_if(list, [&](const Json& r) {
        if (!r.is_object()) return false;
        auto k = r.find("key");
        return k != r.end() && k->is_string() && k->get_ref<const std::string&>() == key;
    });
    list.push_back(Json{{"key", key}, {"result", result}});
    if (list.size() > kDriverResultsKept) list.erase(list.begin(), list.end() - kDriverResultsKept);
    TRY_VOID(save_list(file, list));
    return result;
}

}  // namespace corvex::plugins
