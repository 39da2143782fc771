// The stop on this computer: the freeze record in "freeze.json". While the
// file exists this computer counts as stopped (the Landing host and the
// companion honour it); removing it lifts the stop. It lies beside the local
// Landing host's status file so that host finds it, else in the app's data
// folder; the place is worked out anew on every call and nothing is kept in
// memory.
//
// Crash safety: a stop is written whole to its own exclusive temporary
// (".freeze.json.<pid>.<counter>.<nanos>.tmp"), flushed to disk and renamed
// over the record, and the folder is flushed after the rename and after a
// removal; a reader sees the old or the new record, never a mix. A file that
// does not read as a record is never moved aside: that would lift the stop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::team_stop {

// The freeze record, its keys written in this order.
struct Freeze {
    std::uint64_t v = 1;
    std::string since;  // RFC 3339, whole seconds, "Z"; empty marks a damaged record
    std::string source = "local";
    std::string reason;
    std::string by;

    bool damaged() const { return since.empty(); }
    // {"v", "since", "source", "reason", "by"}.
    Json to_json() const;
    bool operator==(const Freeze&) const = default;
};

// A file read above this size is no record (it counts as damaged).
inline constexpr std::uintmax_t kFreezeReadMax = 64u << 10;

// The compact form that is stored and sent to hosts: no spaces, no line
// breaks, no final newline.
[[nodiscard]] Result<std::string> written(const Freeze& record);

// The record in `text`: an object with the five keys (others ignored, none
// given twice) or an array of the five values in order; `v` a non-negative
// integer that fits 64 bits, the other four strings. None for anything else.
std::optional<Freeze> parse_freeze(std::string_view text);

// The record standing for a file that exists but does not read.
Freeze damaged_record();

// "freeze.json" beside the local Landing host's status file, else in the
// app's data folder. Never fails.
std::filesystem::path freeze_file();
// The same for a given data folder and home (the rule itself).
std::filesystem::path freeze_file_in(const std::filesystem::path& data_dir,
                                     const std::optional<std::filesystem::path>& home);

// None only when the file does not exist; the damaged record when it exists
// but does not read as a record (a link, a folder, over 64 KiB, not UTF-8,
// not a record).
std::optional<Freeze> read_freeze(const std::filesystem::path& path);

// Sets the stop: the reason cleaned (its sentences on failure, nothing
// written); a record already in force is answered unchanged, a damaged one
// is replaced. Creates missing folders (0700). Errors: "The stop has no
// folder to go to.", "Could not make the folder for the stop.", "Could not
// write the stop on this computer." (the old file left as it was).
[[nodiscard]] Result<Freeze> freeze_at(const std::filesystem::path& path, std::string_view reason,
                                       std::string_view since);

// Lifts the stop; a missing file is success. Error: "Could not lift the stop
// on this computer.".
[[nodiscard]] Status thaw_at(const std::filesystem::path& path);

// {"frozen": the record or null} for this computer. Never fails.
Json team_stop_local();

}  // namespace corvex::team_stop
