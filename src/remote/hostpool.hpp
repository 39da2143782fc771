// The host pool: this computer taking sessions as one more host. Its
// settings live inside the host registry ("mac_agents" of remote-hosts.json).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::hostpool {

// ["~/build/mac-lanes"].
std::vector<std::string> default_folders();

struct MacAgents {
    bool on = false;
    std::uint8_t slots = 4;
    std::vector<std::string> folders = default_folders();

    bool operator==(const MacAgents&) const = default;
    // Off, 4 slots and exactly the default folders.
    bool is_default() const;
    // Slots brought into 1..12; folders trimmed, trailing "/" removed, only
    // absolute (2..1024 bytes) or "~/" (3..1024 bytes) entries without a line
    // feed, each once, at most 16. `on` is kept.
    MacAgents clean() const;
    // {"on", "slots", "folders"}.
    Json to_json() const;
    // Each key may be absent (its default); a wrong type or a slots value
    // outside 0..255 gives none.
    static std::optional<MacAgents> from_json(const Json& doc);
};

// The canonical form of `path` when it lies inside (or is) one of `folders`
// ("~/" entries under `home`), compared by whole components after resolving
// links; none when it does not, or cannot be resolved.
std::optional<std::filesystem::path> allowed(const std::filesystem::path& path,
                                             const std::vector<std::string>& folders,
                                             const std::filesystem::path& home);

// The note of a session running here through the pool (the build host named twice).
std::string note(std::string_view host);

}  // namespace corvex::hostpool
