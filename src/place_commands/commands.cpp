/*
 * Binds five command names to the modules that do the work. A handler with arguments reads them
 * into a typed struct, calls its module and turns the result into JSON; `TRY` ends it early with
 * the error when a step fails. Nothing is kept between calls.
 */
#include "place_commands/commands.hpp"

#include <nlohmann/json.hpp>

#include "command/args.hpp"
#include "command/call.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "hostfs/hostfs.hpp"
#include "hostfs/link.hpp"
#include "hostfs/list_dir.hpp"
#include "hostfs/run_place.hpp"
#include "platform/platform.hpp"
#include "platform/project.hpp"
#include "platform/run.hpp"
#include "workspace/local_files.hpp"

namespace corvex::place_commands {

void register_commands(command::Registry& registry) {
    registry.add("platform_info", [](command::Call&) -> Result<Json> { return platform::platform_info().to_json(); });

    registry.add("project_info", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ProjectInfo::read(call));
        return project::info(a.root).to_json();
    });

    registry.add("run_targets", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RunTargets::read(call));
        // The host is resolved before any search, so one that cannot be resolved ends the command
        // here.
        TRY(const hostfs::At place, hostfs::At::of(a.host));
        TRY(auto targets,
            place.here() ? run::discover(run::LocalPlace{}, a.cwd) : run::discover(run::HostPlace(place), a.cwd));
        // Starting from an array makes a place without targets answer `[]`, not null.
        Json out = Json::array();
        for (const auto& t : targets) out.push_back(t.to_json());
        return out;
    });

    registry.add("remote_link", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteLink::read(call));
        return hostfs::to_json(hostfs::link(a.alias));
    });

    registry.add("list_dir", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::ListDir::read(call));
        TRY(const hostfs::At at, hostfs::At::of(a.host));
        // The closure owns its `at` and `path`, so it refers to no local of this handler. A remote
        // place is listed through `hostfs`, this computer through `local_files`.
        return command::frame::value_or_error([at, path = std::move(a.path)]() -> Result<Json> {
            if (!at.here()) return hostfs::list_dir(at, path);
            auto listed = workspace::local_files::list_local_dir(path, nullptr);
            if (!listed) return fail(std::move(listed).error());
            return std::move(*listed);
        });
    });
}

}  // namespace corvex::place_commands
