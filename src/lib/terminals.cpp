/*
 * Answers the front end's terminal commands by reading the arguments from the call and passing
 * them to the shared PtyManager. A failed argument read, write or resize is returned as the
 * command's error. Detach and kill ignore the outcome of ending the process, so they succeed for a
 * terminal that is already gone.
 */
#include "lib/terminals.hpp"

#include <nlohmann/json.hpp>

#include "attach_session.hpp"
#include "lib/call.hpp"
#include "pty.hpp"
#include "quiet.hpp"
#include "share_runs.hpp"

namespace corvex::lib::terminals {

Result<Json> write_pty(const pty::PtyManager& terminals, const Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto data, call.arg<std::string>("data"));
    TRY_VOID(terminals.write(id, data));
    return Json();
}

Result<Json> resize_pty(const pty::PtyManager& terminals, const Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto cols, call.arg<std::uint16_t>("cols"));
    TRY(auto rows, call.arg<std::uint16_t>("rows"));
    TRY_VOID(terminals.resize(id, cols, rows));
    return Json();
}

Result<Json> detach_pty(const pty::PtyManager& terminals, const Call& call) {
    // The bump after this cancels a start still in progress; without it the terminal could appear
    // after its detach.
    TRY(auto id, call.arg<std::string>("id"));
    (void)attach::bump(id);
    (void)terminals.kill(id);
    return Json();
}

Result<Json> kill_pty(const pty::PtyManager& terminals, const Call& call) {
    TRY(auto id, call.arg<std::string>("id"));
    TRY(auto host, call.opt_arg<std::string>("host"));
    TRY(auto queen, call.opt_arg<bool>("queen"));
    (void)host;
    (void)queen;
    (void)attach::bump(id);
    // Detach has no such step: only a kill marks the session's share run as ended.
    share_runs::ended(id);
    (void)terminals.kill(id);
    return Json();
}

Result<Json> quiet_sessions(const pty::PtyManager& terminals, const Call& call) {
    TRY(auto candidates, call.arg<std::vector<quiet::Candidate>>("sessions"));
    // The candidates come from the caller, the process ids from the manager.
    auto ids = quiet::quiet_sessions(candidates, terminals.pids());
    return Json(ids);
}

}  // namespace corvex::lib::terminals
