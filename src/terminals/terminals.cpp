/*
 * Carries out requests on running sessions: input, size, closing and the check for quiet ones.
 * `on_terminals` fetches the app state at each call and hands its terminal manager to the command,
 * so the commands keep no state of their own here. A session may be a headless Claude stream
 * instead of a terminal, which `claude_stream::running` tells; input then takes another path, and
 * killing a session clears up after both kinds.
 */
#include "attach/registers.hpp"
#include "terminals/terminals.hpp"

#include <cstdio>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "agents/drivers.hpp"
#include "queen_reg/queen_reg.hpp"
#include "agents/session_ids.hpp"
#include "app_state/app_state.hpp"
#include "callers/registry.hpp"
#include "claude/stream.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "hygiene/records.hpp"
#include "pty/pty.hpp"
#include "remote/host_runs.hpp"
#include "roles/worker_mcp.hpp"
#include "terminals/quiet.hpp"

namespace corvex::terminals {

Result<Json> write_pty(const pty::PtyManager& terminals, const command::Call& call) {
    TRY(auto a, command::args::WritePty::read(call));
    if (claude_stream::running(a.id)) {
        // A headless session has no terminal; Escape in its pane pauses the turn.
        if (a.data != "\x1b") return fail("This Claude session has no terminal: write in its chat.");
        try {
            // The interrupt may wait 30 s for its answer: the pane answers now.
            std::thread([id = a.id] {
                // The thread is detached and may outlive this call, so it holds its own copy of
                // the id. A failed pause can only be logged, since the caller is not waiting for
                // it.
                claude_stream::name_thread("claude-cancel-" + id);
                if (auto done = claude_stream::cancel(id); !done)
                    std::fprintf(stderr, "[claude-stream] %s: pause: %s\n", id.c_str(), done.error().message.c_str());
            }).detach();
        } catch (const std::system_error& e) {
            // `std::thread` throws when no thread can be started; that becomes this command's
            // error.
            return fail(Error::from_errno(e.code().value()));
        }
        return Json();
    }
    TRY_VOID(terminals.write(a.id, a.data));
    return Json();
}

Result<Json> resize_pty(const pty::PtyManager& terminals, const command::Call& call) {
    TRY(auto a, command::args::ResizePty::read(call));
    TRY_VOID(terminals.resize(a.id, a.cols, a.rows));
    return Json();
}

Result<Json> detach_pty(const pty::PtyManager& terminals, const command::Call& call) {
    TRY(auto a, command::args::DetachPty::read(call));
    // Comes before the kill, so that a start still under way is called off first. The kill's
    // result is dropped, so the answer is null whether or not it closed a terminal.
    attach::cancel_start(a.id);
    (void)terminals.kill(a.id);
    return Json();
}

Result<Json> kill_pty(const pty::PtyManager& terminals, const command::Call& call) {
    TRY(auto a, command::args::KillPty::read(call));
    attach::cancel_start(a.id);
    agents::share_run_ended(a.id);
    caller::forget(a.id);
    // Without app state this step is skipped and the rest of the clean-up goes on.
    if (auto state = call.state()) roles::forget_worker_mcp_config((*state)->data_dir, a.id);
    // Kept for the host's end below, forgotten now: nothing reattaches it.
    const auto run = remote::host_run(a.id);
    remote::forget_run(a.id);
    // Asked before `stop`, which ends the very stream this looks for.
    if (claude_stream::running(a.id)) agents::forget_running(a.id);
    claude_stream::stop(a.id);
    const auto attached = terminals.kill(a.id);
    // The host the kill reports outranks the one the caller names: attached to `a` with `b` named
    // ends on `a`. With neither, it stays unset.
    const std::optional<std::string> end_on = attached ? attached : a.host;
    // An Orchestrator's registration is removed where it ran (the host the
    // terminal was attached to, else the one named, else this computer);
    // any other session's wherever it has one.
    if (a.queen.value_or(false)) {
        // The outer optional is always set; an unset inner one stands for this computer.
        queen_reg::ended(a.id, std::optional<std::optional<std::string>>(end_on));
    } else {
        queen_reg::agent(a.id, queen_reg::AgentPhase::Stopped, false);
    }
    if (end_on && *end_on != "local" && remote::alias_ok(*end_on)) hygiene::end_session(*end_on, a.id, run);
    return Json();
}

Result<Json> quiet_sessions(const pty::PtyManager& terminals, const command::Call& call) {
    TRY(auto a, command::args::QuietSessions<quiet::Candidate>::read(call));
    std::vector<quiet::Running> running;
    for (auto& [id, pid] : terminals.pids()) running.push_back({std::move(id), static_cast<procs::Pid>(pid)});
    return Json(quiet::quiet_sessions(running, a.sessions));
}

void end_shared_runs(const pty::PtyManager* terminals) {
    if (!terminals) {
        // With no terminal manager there is nothing to kill through, so the shared runs are
        // stopped with an empty callback.
        agents::stop_share_runs({});
        return;
    }
    agents::stop_share_runs([terminals](const std::string& id) { (void)terminals->kill(id); });
}

namespace {

using Command = Result<Json> (*)(const pty::PtyManager&, const command::Call&);

command::Handler on_terminals(Command command) {
    return [command](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        return command(state->pty, call);
    };
}

}  // namespace

void register_commands(command::Registry& registry) {
    registry.add("write_pty", on_terminals(&write_pty));
    registry.add("resize_pty", on_terminals(&resize_pty));
    registry.add("detach_pty", on_terminals(&detach_pty));
    registry.add("kill_pty", on_terminals(&kill_pty));
    registry.add("quiet_sessions", on_terminals(&quiet_sessions));
}

}  // namespace corvex::terminals
