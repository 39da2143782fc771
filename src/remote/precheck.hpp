// The check before a session starts on a host: in one round trip, the folder
// inside the allowed roots and real, the host's home, its companion and
// capabilities, Claude Code's settings and state there, and for Claude Code
// the folder's trust, the language-server plugins and the companion's proxy.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "remote/remote.hpp"

namespace corvex::remote {

struct RemoteSetup {
    std::string home;
    std::string cwd;
    std::optional<std::string> bin;
    std::string caps;
    std::string proxy_why;
    std::optional<std::uint16_t> proxy_port;
    bool proxy_retry = false;
    std::vector<std::string> lsp;
    std::optional<Json> user;
    std::optional<Json> proj;
    std::optional<Json> local;
    std::optional<std::string> mcp;
    std::optional<std::string> state;
};

// What the check asks of the host. `claude` adds the trust and proxy steps;
// `trust` (only with `claude`) marks the folder trusted in ~/.claude.json:
// only a folder the person picked, never one an agent chose.
std::string setup_script(std::string_view folder, bool claude, bool trust);

// Reads the check's answer (`folder` as the caller gave it).
std::expected<RemoteSetup, std::string> read_setup(std::string_view alias, std::string_view folder,
                                                   const std::expected<Out, std::string>& ran);

// Runs the check (25 s); refuses a folder outside the roots without connecting.
std::expected<RemoteSetup, std::string> setup(const std::string& alias, std::string_view folder, bool claude,
                                              bool trust);

}  // namespace corvex::remote
