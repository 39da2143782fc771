// The files the "cloudmedia" scheme may serve: the media commands record a
// file under a token once they allowed it, and a request names only that
// token, never a path. Also the media cache's place: converted variants of a
// file, named by a hash of its version, in "media-cache" of the data folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "media/kinds.hpp"

namespace corvex::media {

namespace fs = std::filesystem;


// Where a served copy of a host file came from, as the host reported it.
struct HostFacts {
    std::string alias;
    std::string path;  // the real path on the host
    std::uint64_t size = 0;
    Nanos mtime = 0;
    bool operator==(const HostFacts&) const = default;
};

// The record of one token.
struct Entry {
    std::string path;  // canonical path on this computer (a host file's local copy)
    std::optional<HostFacts> origin;
    std::string kind;    // "image", "svg" or "pdf"
    std::string mime;
    std::string folder;  // the session's folder as the command received it
};

// At most this many tokens; the oldest issued goes first.
inline constexpr std::size_t kTokensMax = 4096;

// The token of `path`: the one it already has (its folder and host facts
// replaced, kind and type kept) or a new one, 32 lower-case hex digits
// keyed per run from the kernel's random source.
std::string issue_at(const std::string& path, const std::string& folder, std::string_view kind,
                     std::string_view mime, const std::optional<HostFacts>& origin);

// A copy of the token's entry; none for an unknown token or a damaged table.
std::optional<Entry> entry_of(std::string_view token);
// How many tokens the table holds.
std::size_t token_count();

// Raises the token's cancel mark to `generation` (a mark never falls); a
// token without an entry gets none.
void cancel(std::string_view token, std::uint64_t generation);
// True when `generation` is given and below the token's mark.
bool stale(std::string_view token, std::optional<std::uint64_t> generation);

// Records the data folder (the first call wins), moves the last run's
// "media-cache" aside as "media-cache.old-<pid>" and removes that in the
// background, never following a link inside it.
void init(const fs::path& data_folder);
std::optional<fs::path> data_folder();

// Nanoseconds since 1970 of a file time; 0 for earlier times.
Nanos nanos_of(fs::file_time_type time);

// The cache file of one variant of a file version; none before `init` or
// when the cache folder cannot be made.
std::optional<fs::path> cache_file(const std::string& path, std::uint64_t size, Nanos mtime,
                                   std::string_view variant, std::string_view extension);

// The converter's seam. The system has none: a variant is answered only
// from a cache file already there, else "no converter" for images and the
// page sentence for PDF pages.
std::expected<std::string, std::string> rendered_image(const fs::path& cache, const Entry& entry,
                                                       std::optional<std::uint32_t> thumb);
std::expected<std::string, std::string> rendered_page(const fs::path& cache, std::uint32_t page,
                                                      std::uint32_t width);

namespace testing {
// Forgets the recorded data folder and every token: each test starts afresh.
void reset();
}  // namespace testing

}  // namespace corvex::media
