#include "plugins/commands.hpp"

#include <nlohmann/json.hpp>

#include "agents/blocking.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "plugins/changes.hpp"
#include "plugins/probe.hpp"
#include "plugins/removal.hpp"
#include "plugins/servers.hpp"
#include "plugins/skills.hpp"

namespace corvex::plugins {
namespace {

// Runs `work` on the blocking pool; a failure of the pool itself is its text.
Result<Json> blocking(std::function<Result<Json>()> work) { return agents::blocking::run<Json>(std::move(work)); }

struct Target {
    std::optional<fs::path> cwd;
    std::string agent;
    std::string scope;
    std::string name;
};

// The server a command names, from any of the readers that carry one.
template <class Args>
Target target_of(Args& a) {
    return Target{cwd_of(a.cwd), std::move(a.agent), std::move(a.scope), std::move(a.name)};
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("plugins_read", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PluginsRead::read(call));
        return blocking([cwd = a.cwd] {
            const Paths paths = Paths::real();
            // The removals whose undo time is over are carried out before the page is read.
            (void)settle(paths, false);
            // A folder that is not there has no servers of its own, and its
            // name is not given back once per place the page lists.
            std::optional<fs::path> project = cwd_of(cwd);
            std::error_code ec;
            if (project && !fs::is_directory(*project, ec)) project.reset();
            return Result<Json>(read_doc(paths, project));
        });
    });
    registry.add("plugins_mcp_add", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PluginsMcpAdd::read(call));
        return blocking([t = target_of(a), definition = std::move(a.spec)]() -> Result<Json> {
            TRY_VOID(add(Paths::real(), t.cwd, t.agent, t.scope, utf8::trim(t.name), definition));
            return Json();
        });
    });
    registry.add("plugins_mcp_set_enabled", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PluginsMcpSetEnabled::read(call));
        return blocking([t = target_of(a), on = a.on]() -> Result<Json> {
            TRY_VOID(set_enabled(Paths::real(), t.cwd, t.agent, t.scope, t.name, on));
            return Json();
        });
    });
    registry.add("plugins_mcp_remove", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PluginsMcpRemove::read(call));
        return blocking([t = target_of(a)] { return stage_remove(Paths::real(), t.cwd, t.agent, t.scope, t.name); });
    });
    registry.add("plugins_mcp_undo", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PluginsMcpUndo::read(call));
        return blocking([t = target_of(a)]() -> Result<Json> {
            TRY(bool undone, undo_remove(Paths::real(), t.cwd, t.agent, t.scope, t.name));
            return Json(undone);
        });
    });
    registry.add("plugins_mcp_settle", [](command::Call&) -> Result<Json> {
        return blocking([] { return Result<Json>(Json(settle(Paths::real(), false))); });
    });
    registry.add("plugins_mcp_test", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PluginsMcpTest::read(call));
        return blocking([t = target_of(a), approve = a.approve] {
            return test(Paths::real(), t.cwd, t.agent, t.scope, t.name, approve);
        });
    });
    registry.add("plugins_skill_add", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PluginsSkillAdd::read(call));
        return blocking([cwd = a.cwd, agent = a.agent, scope = a.scope, source = a.source] {
            return add_skill(Paths::real(), cwd_of(cwd), agent, scope, source);
        });
    });
}

}  // namespace corvex::plugins
