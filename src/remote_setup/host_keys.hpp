// Host key scan and trust: a new host's keys are scanned, shown with their
// fingerprints, and only the scanned line whose fingerprint the person
// confirmed is appended to ~/.ssh/known_hosts. Every ssh of the app keeps
// StrictHostKeyChecking=yes; nothing is ever accepted unseen.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace corvex::remote_setup {

struct HostKey {
    std::string kind;
    std::string fingerprint;
    std::optional<std::string> known_as;
    bool operator==(const HostKey&) const = default;
    Json to_json() const;
};

using ScannedKey = std::pair<std::string, HostKey>;  // the known_hosts line and its key

// The published forge whose host key this is ("GitHub", "GitLab.com"), by
// the resolved host name and the fingerprint.
std::optional<std::string> known_as(std::string_view host, std::string_view fingerprint);

// The one scanned line whose key has exactly this fingerprint, or a sentence.
[[nodiscard]] std::expected<std::string, std::string> confirmed_line(const std::vector<ScannedKey>& pairs,
                                                                     std::string_view fingerprint);

// The (kind, fingerprint) of the one line of `ssh-keygen -l` output that
// reads as a key; none when no line or several do.
std::optional<std::pair<std::string, std::string>> keygen_line(std::string_view output);

// The memory of this run's scans, by key ("local:" + dest, or alias + ":" + git host).
void remember_scan(const std::string& key, std::vector<ScannedKey> pairs);
std::optional<std::vector<ScannedKey>> scanned(const std::string& key);
void forget_scan(const std::string& key);

// Scans the typed target's host keys (ssh -G, then ssh-keyscan within 15 s,
// each line fingerprinted by ssh-keygen within 10 s) and remembers them.
[[nodiscard]] std::expected<std::vector<HostKey>, std::string> scan_host(std::string_view target);

// Appends the remembered scanned line with that fingerprint to
// ~/.ssh/known_hosts (the file changes only by that line).
[[nodiscard]] std::optional<std::string> trust_host(std::string_view target, std::string_view fingerprint);

// Appends `line` and a line feed to the file, under the file's lock: a
// missing final line feed is added first; a file that is not UTF-8 text is
// refused and left alone. Answers nothing or a sentence.
[[nodiscard]] std::optional<std::string> append_line(const std::filesystem::path& file, std::string_view line);

}  // namespace corvex::remote_setup
