// This computer's copies of host sessions' Claude Code transcripts.
//
// A mirror holds complete lines only, with the host offset it is complete up
// to (".off"), the host file's modification time at that sync (".mtime") and
// a format marker (".v3"). Only new bytes cross the network; a first mirror
// of a long transcript starts at its last 16 MiB. A host file that shrank,
// or whose bytes before the offset are no longer the mirror's end (it was
// replaced by one at least as long), is mirrored again from the start.
//
// The host's files are reached through `HostFiles`, by default the host's
// place (`hostfs::At`); while the host cannot be reached its calls answer
// "offline: ..." and a sync falls back to a mirror that is already there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "remote/remote.hpp"

namespace corvex::remote {

namespace fs = std::filesystem;

// What the mirror needs of a host's files. Errors beginning "offline:" mean
// the host cannot be reached.
struct HostFiles {
    struct Meta {
        std::uint64_t size = 0;
        std::int64_t mtime = 0;
        bool dir = false;
    };
    // The host's home folder.
    std::function<std::expected<std::string, std::string>()> home;
    // A path's metadata; none when it does not exist.
    std::function<std::expected<std::optional<Meta>, std::string>(const std::string& path)> stat;
    // The names of a folder's entries that are folders.
    std::function<std::expected<std::vector<std::string>, std::string>(const std::string& path)> list_dirs;
    // Several paths' metadata in one request, in order.
    std::function<std::expected<std::vector<std::optional<Meta>>, std::string>(const std::vector<std::string>& paths)>
        stat_many;
    // Up to `max` bytes from `off` (fewer is fine).
    std::function<std::expected<std::string, std::string>(const std::string& path, std::uint64_t off,
                                                          std::uint64_t max)>
        read;
};

// The host file service of `alias`, through its place: stats and listings
// (memoised while offline), partial reads, the home folder.
HostFiles host_files(std::string_view alias);

// 16 MiB of history at most when a mirror starts; 32 MiB per read.
inline constexpr std::uint64_t kMirrorStart = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMirrorRead = std::uint64_t{32} << 20;

// Where the host holds the transcript (remembered per alias and id); none
// when it has none. Errors "offline: ..." when the host cannot be reached.
std::expected<std::optional<std::string>, std::string> find_transcript(const HostFiles& files, std::string_view alias,
                                                                       std::string_view cwd, std::string_view id);

// The sync with the given host files.
[[nodiscard]] Result<std::optional<fs::path>> sync_with(const HostFiles& files, std::string_view host,
                                                        std::string_view cwd, std::string_view id);

// 1 to 64 of hexadecimal digits and "-".
bool session_ok(std::string_view id);

// The mirror of a host session's transcript: <data>/remote/<host>/projects/
// <slug of cwd>/<id>.jsonl, only when that file exists and alias and id pass.
std::optional<fs::path> transcript_mirror(std::string_view host, std::string_view cwd, std::string_view id);

// Brings the mirror up to date and gives its path; none when the host has no
// transcript. Errors: "invalid host or session", the host's error (an
// "offline:" one only when no mirror is there), the system's text.
[[nodiscard]] Result<std::optional<fs::path>> sync_transcript(std::string_view host, std::string_view cwd,
                                                              std::string_view id);

// Whether the host has the transcript (false when it cannot be reached).
bool transcript_exists(std::string_view host, std::string_view cwd, std::string_view id);

namespace testing {
void forget_found();
}  // namespace testing

}  // namespace corvex::remote
