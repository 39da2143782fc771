// This computer's copies of host sessions' Claude Code transcripts.
//
// Stand-in until the host connections land: the mirror's place is known and
// read when a copy is there, but nothing brings copies up to date, so a sync
// answers `kNotYet` (after the same checks of alias and id).
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "remote/remote.hpp"

namespace corvex::remote {

namespace fs = std::filesystem;

// What a sync answers while hosts cannot be reached from this build.
inline constexpr std::string_view kNotYet = "Sessions on hosts cannot be reached in this build yet.";

// 1 to 64 of hexadecimal digits and "-".
bool session_ok(std::string_view id);

// The mirror of a host session's transcript: <data>/remote/<host>/projects/
// <slug of cwd>/<id>.jsonl, only when that file exists and alias and id pass.
std::optional<fs::path> transcript_mirror(std::string_view host, std::string_view cwd, std::string_view id);

// Brings the mirror up to date and gives its path; none when the host has no
// transcript. Errors: "invalid host or session", else `kNotYet`.
[[nodiscard]] Result<std::optional<fs::path>> sync_transcript(std::string_view host, std::string_view cwd,
                                                              std::string_view id);

// Whether the host has the transcript: false while hosts cannot be reached.
bool transcript_exists(std::string_view host, std::string_view cwd, std::string_view id);

}  // namespace corvex::remote
