#include "remote/session_commands.hpp"

#include "command/args.hpp"
#include "command/registry.hpp"
#include "remote/host_sessions.hpp"
#include "remote/master.hpp"

namespace corvex::remote {

void register_session_commands(command::Registry& registry) {
    registry.add("remote_live_sessions", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteLiveSessions::read(call));
        auto live = live_runs(a.alias, a.ids);
        if (!live) return fail(live.error());
        return Json(*live);
    });
    registry.add("remote_submit", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteSubmit::read(call));
        if (a.text.size() > 1048576) return fail("The message is too long.");
        if (auto r = submit(a.host, a.id, a.text, a.delay_ms.value_or(150)); !r) return fail(r.error());
        return Json();
    });
    registry.add("remote_enter", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteEnter::read(call));
        if (auto r = enter(a.host, a.id); !r) return fail(r.error());
        return Json();
    });
    registry.add("remote_interrupt_if_frozen", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteInterruptIfFrozen::read(call));
        auto r = interrupt_if_frozen(a.host, a.id);
        if (!r) return fail(r.error());
        return Json(*r);
    });
    registry.add("remote_disconnect", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteDisconnect::read(call));
        disconnect(a.alias);
        return Json();
    });
    registry.add("remote_is_dir", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteIsDir::read(call));
        // The page asks only whether the folder is there; its real path stays here.
        return is_dir(a.alias, a.path) ? Json(true) : Json();
    });
    registry.add("remote_clone", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::RemoteClone::read(call));
        auto r = clone(a.alias, a.url, a.dest);
        if (!r) return fail(r.error());
        return Json(*r);
    });
}

}  // namespace corvex::remote
