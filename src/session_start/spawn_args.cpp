#include "session_start/spawn_args.hpp"

#include "command/call.hpp"

namespace corvex::session_start {

bool SpawnArgs::host_session() const { return host && !host->empty() && *host != "local"; }

bool SpawnArgs::orchestrator_on_corvex() const { return queen && model_source == std::optional<std::string>("corvex"); }

Result<SpawnArgs> SpawnArgs::read(const command::Call& call) {
    SpawnArgs a;
    auto flag = [&](std::string_view key, bool& out) -> Status {
        TRY(auto v, call.opt_arg<bool>(key));
        out = v.value_or(false);
        return {};
    };
    TRY(a.id, call.arg<std::string>("id"));
    TRY(a.kind, call.arg<std::string>("kind"));
    TRY(a.cwd, call.arg<std::string>("cwd"));
    TRY(a.claude_session_id, call.opt_arg<std::string>("claudeSessionId"));
    TRY(a.resume, call.arg<bool>("resume"));
    TRY(a.prompt, call.opt_arg<std::string>("prompt"));
    TRY_VOID(flag("queen", a.queen));
    TRY_VOID(flag("queenAsk", a.queen_ask));
    TRY_VOID(flag("cloudConnect", a.cloud_connect));
    TRY(a.queen_vault, call.opt_arg<std::string>("queenVault"));
    TRY(a.share_consent, call.opt_arg<std::string>("shareConsent"));
    TRY(a.role, call.opt_arg<std::string>("role"));
    TRY(a.model, call.opt_arg<std::string>("model"));
    TRY(a.model_source, call.opt_arg<std::string>("modelSource"));
    TRY(a.effort, call.opt_arg<std::string>("effort"));
    TRY(a.permission, call.opt_arg<std::string>("permission"));
    TRY(a.spawned_by, call.opt_arg<std::string>("spawnedBy"));
    TRY(a.corvex_mode, call.opt_arg<std::string>("corvexMode"));
    TRY(a.login, call.opt_arg<std::string>("login"));
    TRY(a.instance_action, call.opt_arg<std::string>("instanceAction"));
    TRY_VOID(flag("person", a.person));
    TRY_VOID(flag("solo", a.solo));
    TRY_VOID(flag("balance", a.balance));
    TRY(a.host, call.opt_arg<std::string>("host"));
    TRY(a.task, call.opt_arg<std::uint64_t>("task"));
    TRY(a.branch, call.opt_arg<std::string>("branch"));
    TRY(a.on_mac, call.opt_arg<std::string>("onMac"));
    TRY(a.shell, call.opt_arg<std::string>("shell"));
    TRY_VOID(flag("replay", a.replay));
    TRY(a.tui, call.opt_arg<std::string>("tui"));
    TRY_VOID(flag("stream", a.stream));
    TRY(a.cols, call.arg<std::uint16_t>("cols"));
    TRY(a.rows, call.arg<std::uint16_t>("rows"));
    return a;
}

}  // namespace corvex::session_start
