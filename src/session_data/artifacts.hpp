// What a Claude Code session did to files, from its transcript: the files
// its agent wrote or edited (touched files), and the operations on the
// artifacts the transcript reader listed: the change as a unified diff,
// opening or revealing, and reading for the viewer. Artifact operations
// accept only paths a transcript read listed, so the front end cannot use
// them on arbitrary files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "platform/desktop.hpp"
#include "hostfs/hostfs.hpp"
#include "session_data/files.hpp"

namespace corvex::session_data {

namespace fs = std::filesystem;

// "not an artifact of a listed conversation"
inline constexpr std::string_view kNotListed = "not an artifact of a listed conversation";
inline constexpr std::uint64_t kTouchedWindow = 2u << 20;
inline constexpr std::size_t kDiffMax = 409'600;
inline constexpr std::uint64_t kHostDiffRead = 2u << 20;
inline constexpr std::uint64_t kOpenCopyMax = 512u << 20;

struct Touched {
    std::string path;
    std::string ts;
    bool operator==(const Touched&) const = default;
};
Json to_json(const Touched& t);

// The files written or edited in the last 2 MiB of the transcript at `path`,
// in the order first changed, each with the time of its last change; empty
// when the file cannot be read. Side-chain lines do not count.
std::vector<Touched> touched_at(const fs::path& path, std::string_view cwd);
std::vector<Touched> touched(std::string_view cwd, std::string_view id);

// One entry of a touched-files batch: key, folder, session id.
struct TouchedEntry {
    std::string key;
    std::string cwd;
    std::string id;
};
// Per entry, in order: the key and its list; an entry whose host is given, not
// empty and not "local" is read from the host transcript's mirror.
std::vector<std::pair<std::string, std::vector<Touched>>> touched_many(
    const std::vector<TouchedEntry>& entries, const std::map<std::string, std::string>& hosts);

// The artifact's change as a unified diff from git in its folder (since the
// parent of the oldest commit after `since` that changed it, else HEAD; from
// /dev/null for a file git does not have), cut at 400 KiB with a marker;
// none outside a git work tree. git runs with its file-system monitor off and
// without text conversion, so the repository's configuration starts no
// program. Errors: `kNotListed`, or why git or the place failed.
[[nodiscard]] Result<std::optional<std::string>> artifact_diff(const hostfs::At& at, const fs::path& path,
                                                               const std::optional<std::string>& since);

// The whole of `bytes` as a newly added file `name`.
std::string added_diff(std::string_view name, std::string_view bytes);

// Opens (or reveals) an artifact. Errors: `kNotListed`, the copy's, the opener's.
[[nodiscard]] Status open_artifact(const hostfs::At& at, const fs::path& path, bool reveal,
                                   platform::Desktop& desktop = platform::system_desktop());

// The artifact for the viewer. Errors: `kNotListed`, the place's.
[[nodiscard]] Result<FileView> read_artifact(const hostfs::At& at, const fs::path& path);

}  // namespace corvex::session_data
