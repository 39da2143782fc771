// The companion's local model proxy: is it running, on which port, and
// starting it for a session. A running proxy is proven: its health answer
// names the proxy and a process id, exactly one process listens on its port,
// that process has the id, and its program is the companion on the login PATH.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace corvex::access {

struct ProxyState {
    bool running = false;
    std::uint16_t port = 0;
    bool operator==(const ProxyState&) const = default;
};

inline constexpr std::uint16_t kDefaultProxyPort = 4444;

// The port in "cor-vex proxy status" output; 4444 when none reads.
std::uint16_t port_from_status(std::string_view output);
std::uint16_t configured_port();

// The body of a 200 answer to "GET /health" on 127.0.0.1:port.
std::optional<std::string> get_health(std::uint16_t port);
// The status line and body of a raw answer (the framing part of `get_health`).
std::optional<std::string> health_body(std::string_view answer);
// The pid a health body names for the proxy service.
std::optional<std::uint32_t> health_pid(std::string_view body);

// The processes that listen on the TCP port (IPv4 or IPv6), each once, read
// from /proc under `proc_root`.
std::vector<pid_t> listeners(std::uint16_t port, const std::filesystem::path& proc_root = "/proc");
// The canonical program of a process; none when gone or deleted.
std::optional<std::filesystem::path> program_of(pid_t pid, const std::filesystem::path& proc_root = "/proc");

// The proof for one health answer, with the companion's canonical path.
bool proven(std::uint16_t port, std::uint32_t health_pid, const std::optional<std::filesystem::path>& companion,
            const std::filesystem::path& proc_root = "/proc");

// Answered from a 20 s cache.
ProxyState proxy_port();
// Starts the proxy when it does not run; a failed start blocks starts for 60 s.
ProxyState ensure_proxy_port();
void forget_proxy_failure();

namespace testing {
using Clock = std::chrono::steady_clock;
// Replaces the clock and the wait between health checks (none: the real ones).
void set_proxy_clock(std::function<Clock::time_point()> now);
void set_proc_root(std::filesystem::path root);
// Forgets the cache and a remembered failure.
void reset_proxy();
}  // namespace testing

}  // namespace corvex::access
