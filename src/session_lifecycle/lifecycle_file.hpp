// The front end's record of where each session stands in its life,
// "sessions-lifecycle.json" beside "workspace.json" in the data folder.
//
// The document is the front end's; this side checks only its shape
// ({"v": 1, "done": [...], "snoozed", "back", "rules", "active": {...}})
// and stores the text byte for byte, at most 2 MiB. A file that fails the
// check is moved aside as "sessions-lifecycle.json.damaged" (a numbered
// name when that is taken) instead of being lost, a save never writes a
// document the load would move aside, and never replaces a file it cannot
// read (state_file::save_store). Saves replace the file by a rename, so a reader sees
// the old or the new text, never a mix. No state is kept between calls.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::session_lifecycle {

inline constexpr std::size_t kLifecycleMax = 2'097'152;
inline constexpr std::string_view kLifecycleName = "sessions-lifecycle.json";

// The parsed document, or the first fault: "The session lifecycle file is too
// large.", the JSON reader's message, "Unknown session lifecycle version.",
// "The session lifecycle file has no done list.", "The session lifecycle
// file has no <member>."
[[nodiscard]] Result<Json> validate(std::string_view text);

struct Loaded {
    std::string json;                     // the text as stored; empty when there is none to give
    std::optional<std::string> damaged;   // where a damaged file went
    Json to_json() const;                 // {"json", "damaged"}
};

// A missing or empty file gives an empty text; a damaged one (too large, not
// UTF-8, failing the check) is moved aside and named in `damaged`. One that
// cannot be read (no access, a pipe, a link) or cannot be moved stays, and
// the load refuses with the sentence that names it, so the page saves
// nothing over it. `folder` holds "workspace.json".
[[nodiscard]] Result<Loaded> lifecycle_load(const std::filesystem::path& folder);

// Checks `text` and replaces the file with it exactly; the check's sentence
// or the system's text on failure, and nothing is written then.
[[nodiscard]] Status lifecycle_save(const std::filesystem::path& folder, std::string_view text);

}  // namespace corvex::session_lifecycle
