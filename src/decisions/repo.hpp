// The team's decisions kept in a project's repository: the accepted decision
// files in ".corvex/decisions", the drafts in its "drafts" folder and the
// review suggestions in ".corvex/decisions-review/suggested.json". Read at a
// place (this computer or a host) through its file operations; nothing here
// changes a file. Every function may block (host requests).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::decisions {

inline constexpr std::uint64_t kDecisionMax = 65'536;
inline constexpr std::uint64_t kReviewMax = 524'288;
inline constexpr std::size_t kEntriesMax = 300;
inline constexpr std::size_t kListReasonMax = 240;

// `root` without its trailing "/" (paths are text, joined with "/" on every
// system and on hosts).
std::string root_text(std::string_view root);
// root/.corvex/decisions/drafts.
std::string drafts_of(std::string_view root);

// A listing's error text for the person: control characters removed, then
// trimmed, at most 240 characters.
std::string listing_reason(std::string_view error);

// A decision file's name: ends in ".toml", at least 5 bytes, no leading ".".
bool decision_name(std::string_view name);

// {"ok": true, "files": [...], "skipped": [...]} or {"ok": false, "reason"}.
// Never fails.
Json read_repo(const hostfs::At& at, std::string_view root);

// Lists one decisions folder into `files` and `skipped`; the listing's error
// text when the folder cannot be listed (nothing appended then).
std::optional<std::string> list_folder(const hostfs::At& at, std::string_view root, std::string_view folder,
                                       bool drafts, Json& files, Json& skipped);

// The bytes of root/components.../name, at most `limit`; nothing on any
// failure. On this computer no link beneath the root is followed.
std::optional<std::string> read_plain(const hostfs::At& at, std::string_view root,
                                      const std::vector<std::string>& components, std::string_view name,
                                      std::uint64_t limit);

// Whether `folder` holds an entry `name` that is a folder and not a link.
bool plain_dir(const hostfs::At& at, std::string_view folder, std::string_view name);

// {"text": content of suggested.json} or null.
Json read_review(const hostfs::At& at, std::string_view root);

}  // namespace corvex::decisions
