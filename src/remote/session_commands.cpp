#include "remote/session_commands.hpp"

#include "command/registry.hpp"
#include "remote/host_sessions.hpp"
#include "remote/master.hpp"

namespace corvex::remote {

void register_session_commands(command::Registry& registry) {
    registry.add("remote_live_sessions", [](command::Call& call) -> Result<Json> {
        TRY(auto alias, call.arg<std::string>("alias"));
        TRY(auto ids, call.arg<std::vector<std::string>>("ids"));
        auto live = live_runs(alias, ids);
        if (!live) return fail(live.error());
        return Json(*live);
    });
    registry.add("remote_submit", [](command::Call& call) -> Result<Json> {
        TRY(auto host, call.arg<std::string>("host"));
        TRY(auto id, call.arg<std::string>("id"));
        TRY(auto text, call.arg<std::string>("text"));
        TRY(auto delay, call.opt_arg<std::uint32_t>("delayMs"));
        if (text.size() > 1048576) return fail("The message is too long.");
        if (auto r = submit(host, id, text, delay.value_or(150)); !r) return fail(r.error());
        return Json();
    });
    registry.add("remote_enter", [](command::Call& call) -> Result<Json> {
        TRY(auto host, call.arg<std::string>("host"));
        TRY(auto id, call.arg<std::string>("id"));
        if (auto r = enter(host, id); !r) return fail(r.error());
        return Json();
    });
    registry.add("remote_interrupt_if_frozen", [](command::Call& call) -> Result<Json> {
        TRY(auto host, call.arg<std::string>("host"));
        TRY(auto id, call.arg<std::string>("id"));
        auto r = interrupt_if_frozen(host, id);
        if (!r) return fail(r.error());
        return Json(*r);
    });
    registry.add("remote_disconnect", [](command::Call& call) -> Result<Json> {
        TRY(auto alias, call.arg<std::string>("alias"));
        disconnect(alias);
        return Json();
    });
    registry.add("remote_is_dir", [](command::Call& call) -> Result<Json> {
        TRY(auto alias, call.arg<std::string>("alias"));
        TRY(auto path, call.arg<std::string>("path"));
        auto r = is_dir(alias, path);
        return r ? Json(*r) : Json();
    });
    registry.add("remote_clone", [](command::Call& call) -> Result<Json> {
        TRY(auto alias, call.arg<std::string>("alias"));
        TRY(auto url, call.arg<std::string>("url"));
        TRY(auto dest, call.arg<std::string>("dest"));
        auto r = clone(alias, url, dest);
        if (!r) return fail(r.error());
        return Json(*r);
    });
}

}  // namespace corvex::remote
