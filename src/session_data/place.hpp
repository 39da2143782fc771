// File, git and listing operations at a place (`hostfs::At`) as the session
// data services need them. On this computer they run here; a host is
// reached through the place's host file service.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::session_data::place {

namespace fs = std::filesystem;


// What a git run printed; a non-zero exit is an answer.
struct GitRun {
    std::string out;  // standard output, undecoded
    std::string err;  // standard error, trimmed
    int code = -1;    // exit code; -1 when ended by a signal
};

// How long one git run may take.
inline constexpr std::chrono::seconds kGitLimit{60};
// The most standard output a git run may give.
inline constexpr std::uint64_t kGitOutputMax = 64u << 20;

struct GitOptions {
    // "name=value" settings given before the command with "-c".
    std::vector<std::string> config = {};
    // Path arguments are taken literally (no glob or magic).
    bool literal_paths = false;
};

// Runs git with `args` in `folder` at the place: no optional locks, no
// terminal prompt, no colour, stdin empty, within `kGitLimit`. Errors: the
// start failure, the time limit, output beyond `kGitOutputMax`; on a host the
// host service's git (its own settings; `options` are not sent) and errors.
[[nodiscard]] Result<GitRun> git(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args,
                                 const GitOptions& options = {});

// `exists`, `size` and `mtime_ms` of the path (links followed); a path that
// cannot be examined (or a host that cannot be asked) does not exist.
struct Meta {
    bool exists = false;
    bool dir = false;
    std::uint64_t size = 0;
    std::uint64_t mtime_ms = 0;
};
Meta stat(const hostfs::At& at, const fs::path& path);

// The whole file (a link at the name is not read), or "too large" for a file
// over `limit` bytes, or why it could not be read.
[[nodiscard]] Result<std::string> read_all(const hostfs::At& at, const fs::path& path, std::uint64_t limit);

// The names in a folder.
[[nodiscard]] Result<std::vector<std::string>> list(const hostfs::At& at, const fs::path& folder);

// A path on this computer holding the file: the path itself here, a mirror
// copy of a host file ("too large" for a file over `limit` bytes).
[[nodiscard]] Result<fs::path> local_copy(const hostfs::At& at, const fs::path& path, std::uint64_t limit);

// A path on this computer holding a growing file: the path itself here, the
// tail copy of a host file.
[[nodiscard]] Result<fs::path> local_tail(const hostfs::At& at, const fs::path& path);

}  // namespace corvex::session_data::place
