// A session's notable tool results, read incrementally from its Claude Code
// transcript: every result of 4096 characters or more and every result that
// names a companion archive id, with its tool, main argument, a one-line
// summary, size and error flag; and on request one result's full text,
// re-read from the one transcript line that holds it.
//
// One scan per transcript file is kept (at most 32 files, 200 results and
// 4096 waiting calls each); each call reads only what the file gained, at
// most its last 32 MiB. Arguments and summaries are shown with credentials
// and secrets hidden.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::tool_results {

namespace fs = std::filesystem;

inline constexpr std::size_t kNotableSize = 4096;
inline constexpr std::size_t kMaxHandles = 200;
inline constexpr std::size_t kMaxPending = 4096;
inline constexpr std::size_t kMaxScans = 32;
inline constexpr std::uint64_t kMaxRead = 32u << 20;
inline constexpr std::size_t kSummaryMax = 140;
inline constexpr std::size_t kFullMax = 2u << 20;

// "This result is no longer in the transcript."
inline constexpr std::string_view kGone = "This result is no longer in the transcript.";
// "This session has no transcript."
inline constexpr std::string_view kNoTranscript = "This session has no transcript.";

struct Handle {
    std::string id;
    std::string tool;
    std::string arg;
    std::uint64_t size = 0;  // characters
    std::string summary;
    std::string ts;
    std::optional<std::string> archive;
    bool error = false;
    bool operator==(const Handle&) const = default;
};
Json to_json(const Handle& handle);

struct Full {
    std::string text;
    bool truncated = false;
    std::string source = "transcript";
};
Json to_json(const Full& full);

// The reading state of one transcript file.
struct Scan {
    std::vector<Handle> handles;
    std::unordered_map<std::string, std::pair<std::string, std::string>> pending;
    std::unordered_map<std::string, std::pair<std::uint64_t, std::uint64_t>> lines;  // offset, length
    std::uint64_t offset = 0;
    bool mid_line = false;

    // Reads what the file gained since the last call. Fails only when the
    // file cannot be opened (a link at the name is not), measured or read.
    [[nodiscard]] Status advance(const fs::path& path);
};

// The companion's archive id in a result text (4 to 64 of letters, digits,
// "-" and "_" after "ctx_expand id=", then "ctx_expand(id=\"", then
// "ctx_expand(id="), or none.
std::optional<std::string> archive_id(std::string_view text);

// The one line that sums up a result: the first line that is not empty and
// not one of the companion's framing lines, at most 140 characters ("…"
// marks a cut); credentials hidden.
std::string summary(std::string_view text);

// The folders where the companion keeps archived outputs: `COR_VEX_DATA_DIR`
// alone when set; else, by `HOME` and the XDG folders, ~/.cor-vex,
// <config>/cor-vex and <data>/cor-vex; absolute ones only, each with
// "archives". Archived files are not read: full texts come from transcripts.
std::vector<fs::path> archive_roots();

// The transcript of a session and whether it lies on this computer: the
// mirror of a host's copy when `host` is given, not empty and not "local".
std::optional<std::pair<fs::path, bool>> transcript(std::string_view cwd, std::string_view id,
                                                    const std::optional<std::string>& host);

// The scan of `path` brought up to date: a copy of its handles (empty when
// the file cannot be read; the kept scan stays).
std::vector<Handle> handles_at(const fs::path& path);

// The full text of the result of call `id`; none when the scan fails, the id
// is not among the handles or its line no longer holds the result.
std::optional<Full> full_at(const fs::path& path, std::string_view id, bool on_this_computer);

}  // namespace corvex::tool_results
