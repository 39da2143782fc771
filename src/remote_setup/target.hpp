// Host setup: the typed setup target and the small helpers all of host setup
// shares (host names, the home folder, "~/" paths).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::remote_setup {

struct Target {
    std::string dest;                  // user@host or host: what ssh gets
    std::optional<std::uint16_t> port;
    std::optional<std::string> user;
    std::string host;                  // as typed; every sentence names this
    bool operator==(const Target&) const = default;
    Json to_json() const;
};

// Reads what the person typed (an alias, host, user@host, ":port",
// "ssh://..."); a text that ssh could misread is refused with a sentence
// before any program starts.
[[nodiscard]] std::expected<Target, std::string> parse_target(std::string_view text);

// 1 to 253 bytes of ASCII letters, digits, ".", "-" and "_", not beginning
// with "-" or ".".
bool host_ok(std::string_view text);

// A user name ssh takes: 1 to 32 bytes of ASCII letters, digits, ".", "-"
// and "_", not beginning with "-".
bool user_ok(std::string_view text);

// The person's home folder on this computer (`platform::home`).
std::filesystem::path home();

// A leading "~/" made the home folder; any other text unchanged.
std::string expand(std::string_view text);

}  // namespace corvex::remote_setup
