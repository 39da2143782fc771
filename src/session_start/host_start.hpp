// Sessions on SSH hosts: the start that prepares the host (shared
// connection, pre-check, files, tmux session) and answers the local ssh
// command attached to it, and the reconnect that attaches the same terminal
// again after its link dropped.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "remote/channel.hpp"
#include "remote/host_sessions.hpp"

namespace corvex::app {
struct AppState;
}  // namespace corvex::app

namespace corvex::session_start {

struct SpawnArgs;
struct SpawnPlace;

// What a successful host start answers and a reconnect needs.
struct HostStart {
    std::vector<std::string> argv;  // the local ssh attached to the tmux session
    std::string host;
    std::string home;    // the host's home folder
    std::string folder;  // the resolved folder on the host
    remote::EnvPairs env;
    std::string resume_line;
    std::uint16_t cols = 0, rows = 0;
    bool claude = false;
    bool orchestrator = false;  // its registrations are sent again on reconnect
    // The tmux run this start made on the host (none when it took up the
    // pinned one again): what a cancelled start ends.
    std::optional<remote::HostRun> made;
};

// What a session on a host needs to reach this computer's hook receiver: the
// remote token, the app's hook token and its agent token. Error: "the app's
// hook settings have no hook token" before the receiver has one.
[[nodiscard]] std::expected<remote::Creds, std::string> remote_creds(const app::AppState& app);

// The host file service's check: `remote_creds`, then the host's shared SSH
// connection (`remote::ensure_master` with the hook port); either one's
// sentence unchanged. It holds the state weakly: once the state is gone it
// lets every connection through.
std::function<std::expected<void, std::string>(const std::string& alias)> host_service_ensure(
    std::shared_ptr<const app::AppState> app);

// Answers whether a start may go on (its start ticket is still the newest).
using StillCurrent = std::function<bool()>;

// Prepares the host and its tmux session; answers the attach command. Between
// the host steps `current` (when set) is asked, and a start it refuses ends
// with "start cancelled" before the next step.
[[nodiscard]] std::expected<HostStart, std::string> spawn_remote(const SpawnArgs& a, const app::AppState& app,
                                                                 const StillCurrent& current = {});

// The reconnect of a host terminal: reuses the tmux session when it is still
// the pinned one, else starts it again with the resume line.
std::function<std::expected<std::vector<std::string>, std::string>()> reconnect_hook(HostStart start,
                                                                                     std::string id,
                                                                                     const app::AppState& app);

// What a session on a host cannot start with: the model gateway does not
// reach a host, so an Orchestrator on Corvex's models, or a role that needs
// them, is refused with the sentence that says so; none otherwise.
inline constexpr std::string_view kNoGatewayOnHost = "the model gateway does not reach a session on another computer";
std::optional<std::string> host_gateway_refusal(const SpawnArgs& a, const app::AppState& app);

// `spawn_session` on a host: the alias, the folder and the gateway refusal
// are checked before any host step; then it takes the start ticket, runs the
// start, then the local terminal with its reconnect. A kill, detach or newer start of the id
// cancels it ("start cancelled"): a tmux run it made is ended in the
// background (only while it is still that run) and its record forgotten.
[[nodiscard]] Result<std::uint32_t> start_on_host(const SpawnArgs& a, const SpawnPlace& place);

namespace testing {
// Called on the start's thread at each checkpoint of a host start, with the
// step just done: "master", "folder", "prepared", "files", "run".
void set_step_hook(std::function<void(std::string_view step)> hook);
// Waits until no clean-up of a cancelled host start is running.
bool wait_cleanups(std::chrono::milliseconds limit);
}  // namespace testing

}  // namespace corvex::session_start
