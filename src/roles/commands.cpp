#include "roles/commands.hpp"

#include <nlohmann/json.hpp>

#include "agents/blocking.hpp"
#include "app_state/app_state.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "remote/build_host.hpp"
#include "roles/host_run.hpp"
#include "roles/brief.hpp"
#include "roles/builtin.hpp"
#include "roles/catalogue.hpp"

namespace corvex::roles {

namespace {

using namespace std::chrono_literals;

// How long a host may take to answer the brief's probe.
constexpr std::chrono::seconds kHostProbeLimit{8};

// The answer of the catalogue commands: the compact text, as a value.
Json answer(const Registry& reg) { return to_json(reg); }

// The facts of the session's folder; all false when they cannot be had.
Repo facts_of(const std::optional<std::string>& cwd, const std::optional<std::string>& host) {
    if (!cwd || cwd->empty()) return {};
    auto probed = agents::blocking::run<Repo>([cwd = *cwd, host]() -> Result<Repo> {
        if (host && !host->empty()) {
            auto out = run_on_host(*host, Repo::probe_script(cwd), kHostProbeLimit);
            if (!out) return Repo{};
            return Repo::from_probe(utf8::lossy(*out));
        }
        return Repo::of(cwd);
    });
    return probed.value_or(Repo{});
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("roles_load", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        return answer(load(state->data_dir));
    });
    registry.add("roles_save", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::RolesSave<Registry>::read(call));
        TRY(Registry saved, save(state->data_dir, std::move(a.registry)));
        return answer(saved);
    });
    registry.add("roles_reset", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(Registry saved, save(state->data_dir, defaults()));
        return answer(saved);
    });
    registry.add("role_brief", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::RoleBrief::read(call));
        auto role = find(state->data_dir, a.id);
        // The id is quoted back cut short: it comes from outside.
        if (!role) return fail("No role \u201c" + utf8::shortened(a.id) + "\u201d.");
        std::string brief = brief_on(*role, facts_of(a.cwd, a.host), a.solo, a.task);
        if (a.on_mac) brief += "\n\n" + build_host::note(*a.on_mac);
        return Json(std::move(brief));
    });
}

}  // namespace corvex::roles
