// Machine suggestions: machines this computer already knows of that could be
// registered as hosts, from the ssh configuration and the Tailscale network.
// Nothing is changed; both sources are only read.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "remote/ssh_config.hpp"

namespace corvex::machines {

struct TailscalePeer {
    std::string name;
    std::optional<std::string> dns;
    std::optional<std::string> ip;
    std::optional<std::string> os;
    bool online = false;
    bool operator==(const TailscalePeer&) const = default;
};

struct TailscaleState {
    std::string state = "absent";  // "absent", "error", "stopped" or "ok"
    std::vector<TailscalePeer> peers;
    std::optional<std::string> note;
};

struct Suggestions {
    SshScan ssh;
    TailscaleState tailscale;
    // {"ssh": {...}, "tailscale": {"state", "peers": [...], "note"?}}
    Json to_json() const;
};

// The member `key` as trimmed text without trailing "."; none when it is not
// a string or nothing is left.
std::optional<std::string> text(const Json& object, std::string_view key);

// The Tailscale state from `tailscale status --json`'s output.
TailscaleState read_status(std::string_view output);

// The Tailscale program ("tailscale" in the absolute folders of the login
// PATH) run with "status" "--json" for at most `limit` (3 s).
TailscaleState tailscale(std::chrono::milliseconds limit = std::chrono::milliseconds(3000));

// The ssh configuration's hosts whose alias passes the alias rule, and the
// Tailscale peers. Never fails.
Suggestions suggestions();

}  // namespace corvex::machines
