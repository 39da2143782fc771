#include "team_stop/commands.hpp"

#include <nlohmann/json.hpp>

#include "cloud/text_rules.hpp"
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
        TRY(auto reason, call.arg<std::string>("reason"));
        TRY(auto hosts, call.opt_arg<std::vector<std::string>>("hosts"));
        TRY(Freeze record, freeze_at(freeze_file(), reason, knowledge::now_rfc3339()));
        Json answers = ask_hosts(hosts, [&hosts, record] { return freeze_hosts(*hosts, record); });
        return Json{{"frozen", record.to_json()}, {"hosts", std::move(answers)}};
    });

    registry.add("team_stop_thaw", [](command::Call& call) -> Result<Json> {
        TRY(auto hosts, call.opt_arg<std::vector<std::string>>("hosts"));
        TRY_VOID(thaw_at(freeze_file()));
        Json answers = ask_hosts(hosts, [&hosts] { return thaw_hosts(*hosts); });
        return Json{{"frozen", nullptr}, {"hosts", std::move(answers)}};
    });

    registry.add("team_stop_cloud", [](command::Call& call) -> Result<Json> {
        TRY(auto reason, call.arg<std::string>("reason"));
        TRY(auto web, call.opt_arg<std::string>("web"));
        TRY(std::string cleaned, clean_reason(reason));
        return command::frame::fallback_value([cleaned, web] { return run_cloud(stop_argv(cleaned), web); },
                                          cloud_no_answer());
    });

    registry.add("team_stop_cloud_release", [](command::Call& call) -> Result<Json> {
        TRY(auto slug, call.arg<std::string>("slug"));
        TRY(auto web, call.opt_arg<std::string>("web"));
        TRY(auto note, call.opt_arg<std::string>("note"));
        const std::string team = bounded(slug, kTextMax);
        if (team.empty()) return fail("Type the team's name to release the stop.");
        auto kept = release_note(note);
        return command::frame::fallback_value([team, kept, web] { return run_cloud(release_argv(team, kept), web); },
                                          cloud_no_answer());
    });

    registry.add("team_stop_live", [](command::Call&) -> Result<Json> {
        return command::frame::fallback_value([] { return run_live(); }, live_unknown());
    });
}

}  // namespace corvex::team_stop
