// State files in the data folder.
//
// Writes go to a temporary sibling that is written whole, flushed to disk and
// renamed over the target, so after a crash the target holds either the old or
// the new content, never a mix; a leftover temporary is the only debris.
// A file that does not parse is moved aside with a ".damaged" suffix and never
// overwritten in place.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::state_file {

struct WriteOptions {
    // Applied with fchmod, so the umask cannot widen or narrow it.
    mode_t mode = 0600;
};

// Writes `bytes` to `path` atomically. The parent folder must exist.
// On failure the temporary is removed and the old file is left as it was.
[[nodiscard]] Status write_atomic(const std::filesystem::path& path, std::string_view bytes,
                                  WriteOptions options = {});

// Serialises `doc` (indented by two spaces, with a final line feed) and writes it atomically.
[[nodiscard]] Status write_json(const std::filesystem::path& path, const Json& doc,
                                WriteOptions options = {});

enum class ReadState { Missing, Loaded, Damaged };

struct Loaded {
    ReadState state = ReadState::Missing;
    // The document when state is Loaded; otherwise empty.
    std::optional<Json> doc;
    // Where a damaged file was moved to.
    std::filesystem::path moved_to;
};

struct ReadOptions {
    // A file larger than this counts as damaged; 0 means no limit.
    std::uintmax_t max_bytes = 0;
    // Move an unparsable file aside as "<name>.damaged".
    bool move_damaged = true;
};

// Reads and parses a JSON state file. A missing file is not an error; an
// unparsable or oversized one is moved aside and reported as Damaged. Errors
// are only for files that exist but cannot be read.
[[nodiscard]] Result<Loaded> read_json(const std::filesystem::path& path, ReadOptions options = {});

// Reads `fd` to its end. Fails with the errno of a failed read, or EFBIG as
// soon as more than `max_bytes` (0: no limit) have arrived.
[[nodiscard]] std::expected<std::string, int> read_all(int fd, std::uintmax_t max_bytes = 0);

// Reads a whole file; a missing file gives std::nullopt.
[[nodiscard]] Result<std::optional<std::string>> read_bytes(const std::filesystem::path& path,
                                                            std::uintmax_t max_bytes = 0);

// Moves `path` aside as "<path>.damaged", replacing an older damaged copy.
[[nodiscard]] Result<std::filesystem::path> move_aside(const std::filesystem::path& path);

}  // namespace corvex::state_file
