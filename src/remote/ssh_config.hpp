// Reading the person's OpenSSH client configuration (~/.ssh/config and the
// files it includes) for the host aliases it names. Nothing is changed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::machines {

struct SshHost {
    std::string alias;                    // as first written
    std::optional<std::string> hostname;  // the first HostName that applies
    std::optional<std::string> user;      // the first User that applies
    bool operator==(const SshHost&) const = default;
};

struct SshScan {
    std::vector<SshHost> hosts;        // in the order their aliases first appear
    std::vector<std::string> skipped;  // "<path> (<reason>)", one per file not read
    // {"hosts": [{"alias", "hostname"?, "user"?}], "skipped": [...]}
    Json to_json() const;
};

// Reads `home`/.ssh/config and its includes: at most 64 files of at most
// 256 KiB, includes followed 16 levels deep. Never fails; what was not read
// is listed in `skipped` (a missing main file is silent).
SshScan scan_ssh(const std::filesystem::path& home);

// The shell-style match of one name against one pattern component
// ("*", "?", "[a-z]", "[!x]"/"[^x]"; an unclosed "[" matches itself).
bool glob_match(std::string_view pattern, std::string_view name);

}  // namespace corvex::machines

namespace corvex::remote {

// The aliases of the person's ssh configuration, in order, unfiltered.
std::vector<std::string> ssh_config_aliases();

}  // namespace corvex::remote
