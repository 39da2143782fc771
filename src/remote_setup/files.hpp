// Host setup on this computer: replacing one of the person's ssh files
// safely, and asking OpenSSH (`ssh -G`) where a name really leads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "remote_setup/target.hpp"

namespace corvex::remote_setup {

// Replaces the file at `path` with `text`. With `backup` and an existing
// file, a dated copy (same mode) is made first: "<name>.cloud-bak-<seconds>"
// ("-2", "-3", ... when taken). The new text goes to a temporary sibling of
// our own (O_CREAT|O_EXCL|O_NOFOLLOW, the old file's mode, 0600 for a new
// one), is flushed to disk and renamed over the file, so two writers never
// share a temporary and the mode survives. Answers the backup's path (none
// when none was made), or a sentence; on failure the file is as it was.
[[nodiscard]] std::expected<std::optional<std::filesystem::path>, std::string> write_atomic(
    const std::filesystem::path& path, std::string_view text, bool backup);

// The file `path` names after following at most 16 symbolic links.
std::filesystem::path real_file(const std::filesystem::path& path);

// The lock of one file of the person's (by its real path), held around a
// read, change and write so two changes at once both land.
std::unique_lock<std::mutex> lock_file(const std::filesystem::path& real);

// The file's text: none when it does not exist; an error sentence when it
// cannot be read or is not UTF-8 (such a file is never replaced).
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path);

struct Resolved {
    std::string hostname;
    std::uint16_t port = 22;
    std::string user;
    std::vector<std::string> identity_files;
    bool forward_agent = false;
    bool in_config = false;
    bool operator==(const Resolved&) const = default;
    Json to_json() const;
};

// Reads `ssh -G` output.
Resolved parse_g(std::string_view text);

// `ssh [-p port] -G dest` (10 s), read with `parse_g`; an empty hostname
// becomes the target's host. Never fails.
Resolved resolve(const Target& target);

}  // namespace corvex::remote_setup
