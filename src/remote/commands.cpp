#include "remote/commands.hpp"

#include "app_state/app_state.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"
#include "remote/probe.hpp"
#include "remote/registry.hpp"
#include "remote/remote.hpp"
#include "remote/ssh_config.hpp"
#include "remote/suggestions.hpp"

namespace corvex::remote {

void register_commands(command::Registry& registry) {
    registry.add("remote_hosts_load", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(Loaded loaded, load_for_page(state->data_dir));
        Json out = Json::object();
        out["registry"] = loaded.registry.to_json();
        out["aliases"] = ssh_config_aliases();
        out["damaged"] = loaded.damaged.empty() ? Json(nullptr) : Json(loaded.damaged.string());
        return out;
    });
    registry.add("remote_hosts_save", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::RemoteHostsSave::read(call));
        auto reg = Registry::from_json(a.registry);
        if (!reg) {
            return fail("invalid args `registry` for command `remote_hosts_save`: not a host registry (\"hosts\" and "
                        "\"default\" are needed, each value of its type)");
        }
        TRY(Registry saved, save(state->data_dir, std::move(*reg)));
        return saved.to_json();
    });
    registry.add("remote_probe", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteProbe::read(call));
        if (!alias_ok(a.alias)) return fail("invalid host");
        if (!a.force.value_or(false)) {
            if (auto hit = cached(a.alias, std::chrono::seconds(30))) return hit->to_json();
        }
        return probe(a.alias).to_json();
    });
    registry.add("machine_suggestions", [](command::Call&) -> Result<Json> { return machines::suggestions().to_json(); });
}

}  // namespace corvex::remote
