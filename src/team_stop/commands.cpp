#include "team_stop/commands.hpp"

#include <nlohmann/json.hpp>

#include "cloud/text_rules.hpp"
#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "knowledge/now.hpp"
#include "team_stop/cloud_stop.hpp"
#include "team_stop/freeze.hpp"
#include "team_stop/hosts.hpp"

namespace corvex::team_stop {
namespace {

using Hosts = std::optional<std::vector<std::string>>;

// The hosts' answers: an empty object without hosts (no task is started)
// or when the task could not be joined.
Json ask_hosts(const Hosts& hosts, std::function<Json()> work) {
    if (!hosts || hosts->empty()) return Json::object();
    return command::frame::fallback_value(std::move(work), Json::object());
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("team_stop_local", [](command::Call&) -> Result<Json> { return team_stop_local(); });

    registry.add("team_stop_freeze", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TeamStopFreeze::read(call));
        TRY(Freeze record, freeze_at(freeze_file(), a.reason, knowledge::now_rfc3339()));
        Json answers = ask_hosts(a.hosts, [&hosts = a.hosts, record] { return freeze_hosts(*hosts, record); });
        return Json{{"frozen", record.to_json()}, {"hosts", std::move(answers)}};
    });

    registry.add("team_stop_thaw", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TeamStopThaw::read(call));
        TRY_VOID(thaw_at(freeze_file()));
        Json answers = ask_hosts(a.hosts, [&hosts = a.hosts] { return thaw_hosts(*hosts); });
        return Json{{"frozen", nullptr}, {"hosts", std::move(answers)}};
    });

    registry.add("team_stop_cloud", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TeamStopCloud::read(call));
        TRY(std::string cleaned, clean_reason(a.reason));
        return command::frame::fallback_value([cleaned, web = a.web] { return run_cloud(stop_argv(cleaned), web); },
                                              cloud_no_answer());
    });

    registry.add("team_stop_cloud_release", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::TeamStopCloudRelease::read(call));
        const std::string team = bounded(a.slug, kTextMax);
        if (team.empty()) return fail("Type the team's name to release the stop.");
        auto kept = release_note(a.note);
        return command::frame::fallback_value(
            [team, kept, web = a.web] { return run_cloud(release_argv(team, kept), web); }, cloud_no_answer());
    });

    registry.add("team_stop_live", [](command::Call&) -> Result<Json> {
        return command::frame::fallback_value([] { return run_live(); }, live_unknown());
    });
}

}  // namespace corvex::team_stop
