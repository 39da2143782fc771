// Git server access from a host: git URLs, the git server's host key as the
// host sees it (trusted only when the person confirmed a scanned key), the
// access test of several URLs at once, the host's git key configuration and
// the forges' key pages.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "remote_setup/host_keys.hpp"

namespace corvex::remote_setup {

struct GitUrl {
    std::string scheme;  // "https" or "ssh"
    std::string host;
    std::string path;
    std::optional<std::uint16_t> port;
    bool operator==(const GitUrl&) const = default;
};

std::optional<GitUrl> parse_git_url(std::string_view text);

struct GitCheck {
    std::string url;  // masked when it carries credentials
    std::string state;
    std::string say;
    std::string host;
    std::string detail;
    Json to_json() const;
};

GitCheck classify_git(std::string_view url, int status, std::string_view output);

// The script that appends `text` to ~/.ssh/<file> on the host (links
// followed, a dated backup, the new file complete before it replaces the
// old through a unique temporary, the file's mode kept (600 for a new one),
// "@@written"). Refused for a text holding a "CLOUD_EOF" line
// (it would end the here-document early) or a file name that is not plain.
[[nodiscard]] std::expected<std::string, std::string> safe_append(std::string_view file, std::string_view text);

[[nodiscard]] std::expected<std::vector<HostKey>, std::string> git_scan(const std::string& alias, std::string_view url);
[[nodiscard]] std::expected<std::vector<GitCheck>, std::string> git_test(const std::string& alias,
                                                                         const std::vector<std::string>& urls);
[[nodiscard]] std::optional<std::string> git_trust(const std::string& alias, std::string_view url,
                                                   std::string_view fingerprint);

[[nodiscard]] std::expected<std::string, std::string> git_config_lines(const std::vector<std::string>& hosts);
[[nodiscard]] std::optional<std::string> git_config_write(const std::string& alias,
                                                          const std::vector<std::string>& hosts);

// The forge's key page for the repository's server, or a sentence.
[[nodiscard]] std::expected<std::string, std::string> key_page(std::string_view url, std::string_view kind);

}  // namespace corvex::remote_setup
