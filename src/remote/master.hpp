// Shared SSH connections: the one connection per host that sessions on the
// host need, run as a child of the app (ControlMaster on a socket of
// `socket_dir`), carrying the host's app.sock back to the channel socket.
//
// On this platform the OpenSSH client offers shared connections, so
// `ensure_master` makes one: it prepares the host's run folder (0700; a
// stale app.sock is removed while no connection is up, since the host's sshd
// keeps it and the forward would then fail), starts
// `ssh -o ExitOnForwardFailure=yes <base options> -M -S <socket> -N -R
// <home>/.local/share/cloud-remote/run/app.sock:<channel socket> -- alias`
// (the first -o value wins, -M and -S override the base options) and waits
// until `-O check` answers on that socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_state/app_state.hpp"
#include "remote/channel.hpp"

namespace corvex::remote {

// The control socket of the host's shared connection.
std::filesystem::path control_path(std::string_view alias);

// Makes sure the host's shared connection is up, with the channel socket
// listening for `hook_port` and `creds`. Answers nothing, or the error
// sentence ("invalid host", "lock poisoned" never: locks are not poisoned
// here; the runner's and ssh's sentences).
[[nodiscard]] std::optional<std::string> ensure_master(const std::string& alias, std::uint16_t hook_port,
                                                       const Creds& creds);

// `ensure_master` with the app's hook port and tokens (and the remote
// token), as every host file call needs it first: "the app's hook settings
// have no hook token" when the state has none.
[[nodiscard]] std::expected<void, std::string> ensure_for(const app::AppState& app, const std::string& alias);

// The process id of the host's shared connection (`-O check`, "(pid=N)"),
// answered from a 5 s cache per alias.
std::optional<std::uint32_t> cached_master_pid(const std::string& alias);

// The ready host whose shared connection has this process id.
std::optional<std::string> master_alias(std::uint32_t pid);

// Ends the host's shared connection (best effort; nothing to report).
void disconnect(const std::string& alias);

// Ends the shared connections of every registered host and every one this
// process started (at exit).
void disconnect_all();

// The refusal of a session on a host that refuses sessions without a
// verified proxy, or nothing.
std::optional<std::string> proxy_gate(bool verified, bool refuse, std::string_view why, std::string_view alias);

namespace testing {
// Replaces the clock of the pid cache (an empty function restores it).
void set_master_clock(std::function<std::chrono::steady_clock::time_point()> now);
}  // namespace testing

}  // namespace corvex::remote
