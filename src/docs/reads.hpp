// Doc lists and pages read at a place, kept 30 s per account epoch, and the
// files a page names previewed from inside its project.
//
// On this computer the companion's service is asked first ("docs.list",
// "docs.page"), else its command line "cloud docs list|show" run from an
// argument vector (never a shell line), and when the cloud says the project
// has no vault or is not linked, the local "docs list|show" verdict is folded
// into that answer. On a host the same command lines go through the host
// file service. Every failure is an answer with `ok` false; only `file_at`
// answers an error sentence.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "hostfs/hostfs.hpp"
#include "session_data/files.hpp"

namespace corvex::docs {

inline constexpr std::string_view kNotAPageId = "not a page id";
inline constexpr std::string_view kOutside = "not a path inside the project";
inline constexpr std::string_view kNotAFile = "Only regular files can be shown.";
inline constexpr std::size_t kMaxIdBytes = 400;

Json pages_at(const hostfs::At& at, const std::string& folder, bool fresh);
Json show_at(const hostfs::At& at, const std::string& folder, const std::string& id, bool fresh);

// The view of a file below the project folder. Errors: "folder not found",
// `kOutside` (absolute, "..", or resolving outside, a link swapped in after
// the check included), `media::kSecret` for ".env" names, `kNotAFile`, or
// the place's read failure. Nothing there: the view "missing"; a folder: "dir".
[[nodiscard]] Result<session_data::FileView> file_at(const hostfs::At& at, const std::string& folder,
                                                     const std::string& path);

// The trimmed page id when it may be asked for: 1 to 400 bytes of UTF-8
// without control characters, not beginning with "-" (it would reach the
// companion as an option).
std::optional<std::string> page_id(std::string_view id);

// The stored answer under `key` while it serves.
std::optional<Json> cached(const std::string& key);
void forget(std::uint64_t epoch);

// The loaders (no cache).
Json load_list(const std::string& root);
Json load_page(const std::string& root, const std::string& id);
Json load_list_on_host(const hostfs::At& at, const std::string& folder);
Json load_page_on_host(const hostfs::At& at, const std::string& folder, const std::string& id);

using Reader = std::function<Json(bool, std::string_view, std::string_view)>;
// The local docs verdict of `args` (run in `root`) folded into `cloud`.
Json local_or(Json cloud, const std::string& root, const std::vector<std::string>& args, const Reader& reader);

namespace testing {
void clear_cache();
std::size_t cache_size();
// Called by `file_at` on this computer between the path's check and its read.
void set_before_read(std::function<void()> hook);
}  // namespace testing

}  // namespace corvex::docs
