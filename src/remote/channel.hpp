// The channel socket: how sessions on hosts reach this computer's hook
// receiver without holding any long-lived token.
//
// Each host's shared connection forwards the host's
// ~/.local/share/cloud-remote/run/app.sock to this Unix socket (beside the
// control sockets). A connection here carries one HTTP request: only the
// remote token's paths pass ("/hook/", "/permit/", "/overlap/" + remote
// token, unchanged; "/agent/" and "/mcp/" + remote token, with the agent
// token and the hook token put in its place), with "Connection: close", to
// 127.0.0.1 at the hook port; anything else is answered 403 here and never
// reaches the receiver. The hosts therefore only know the remote token,
// which dies with this run of the app.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::remote {

// The token sessions on hosts are admitted by: made at the first call, the
// same for every caller afterwards (concurrent first callers wait).
std::string remote_token();

struct Creds {
    std::string remote_token;  // the token sessions on hosts are admitted by
    std::string hook_token;    // the app's hook token ("/mcp/")
    std::string agent_token;   // the app's agent token ("/agent/")
};

// The request target `target` as the receiver gets it, or none when it is
// no path of the remote token. Tokens are compared in constant time.
std::optional<std::string> channel_target(std::string_view target, const Creds& creds);

// Listens on `path` (a stale socket there is replaced) unless already
// listening there; every later request goes to 127.0.0.1:`port` with
// `creds`. Answers nothing, or why it cannot listen.
[[nodiscard]] std::optional<std::string> channel_listen(const std::filesystem::path& path, std::uint16_t port,
                                                        const Creds& creds);

// A relay's upstream connection to the receiver as the receiver sees it:
// the relay's end and the receiver's end (addresses in network byte order)
// and the inode of the relay's own socket.
struct Upstream {
    std::uint32_t relay_addr = 0;
    std::uint16_t relay_port = 0;
    std::uint32_t receiver_addr = 0;
    std::uint16_t receiver_port = 0;
    std::uint64_t inode = 0;
};

// The process at the channel socket's far end (SO_PEERCRED: the host's
// shared connection) of the relayed request whose upstream connection is
// `up`, matched whole (both ends and the socket's inode: a client bound to
// another loopback address with a relay's port is no relay); none when no
// relay has it. The receiver sees the relay's own process on that
// connection, so this is how a relayed request names its real origin.
std::optional<std::uint32_t> channel_peer(const Upstream& up);

// The socket's path while it listens.
std::optional<std::filesystem::path> channel_path();

}  // namespace corvex::remote
