// The workspace's append-only logbook: one JSON object per line, one file per
// UTC calendar month ("2025-03.jsonl"), twelve months kept, beside them the
// front end's `state.json`.
//
// Appends from threads of this process and from other processes never lose,
// split or double an event: each append holds an flock on its month file and
// writes the line in one write-all call. A writer killed mid-line leaves a
// fragment without a line feed; the next append starts its line with one, so
// the fragment stays alone on its line and the new event is whole. There is no
// fsync per append: what the kernel holds survives a killed process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::logbook {

// A month file takes no event once it holds more than this many bytes.
inline constexpr std::uintmax_t kMonthCap = 16'777'215;
// Longer than any line `append` writes: every member of the stored event is
// cut to its length, and the worst character (a control character, written
// as "\u00XX") takes six bytes, so a stored line stays under 23 KB.
inline constexpr std::size_t kLongestLine = 64 * 1024;
// The most a month file of the store can hold: the cap, then one more line
// and the line feed that may go ahead of it after a torn write.
inline constexpr std::uintmax_t kMonthMost = kMonthCap + 1 + kLongestLine;

// `folder`/logbook.
std::filesystem::path dir(const std::filesystem::path& folder);
// "logbook" beside the workspace file; "./logbook" when it has no parent.
std::filesystem::path logbook_dir(const std::filesystem::path& workspace_file);

// White space runs (Unicode White_Space) as one blank, trimmed, cut to `max`
// characters (scalar values) with "…" as the last one.
std::string one_line(std::string_view text, std::size_t max);

// The event as it is stored: the kept members, cut and stamped. A `t` that
// is not an integer of at least 1, or lies more than a day after `now_ms`,
// becomes `now_ms` (a far-future month would outrank the real ones and get
// them pruned). Fails with "An event needs a kind (a-z, dot, underscore)."
[[nodiscard]] Result<Json> normalise(const Json& event, std::int64_t now_ms);

// The month of `ms` (UTC, proleptic Gregorian) as "YYYY-MM", the year
// zero-padded to four digits.
std::string month_of(std::int64_t ms);

// True for a month file's name: "YYYY-MM.jsonl" with six digits.
bool is_month_file(std::string_view name);

// The month names of `logbook` without ".jsonl", ascending; empty when the
// folder cannot be listed.
std::vector<std::string> months(const std::filesystem::path& logbook);

// Appends the event to its month's file in `logbook` (created 0700, files
// 0600); answers the event as stored. "The logbook for this month is full."
// once the month file holds more than 16,777,215 bytes; a new month file
// prunes the folder to the twelve newest months.
[[nodiscard]] Result<Json> append(const std::filesystem::path& logbook, const Json& event);

// `state.json` of `logbook`: the object, or an empty object when it is
// missing or empty. One larger than 65,536 bytes, not UTF-8, not JSON or not
// an object is set aside, and one that cannot be read is left; both refuse
// with the sentence that names it (state_file::load_store), so the page
// saves nothing over it unseen.
[[nodiscard]] Result<Json> load_state(const std::filesystem::path& logbook);

// Replaces `state.json` whole (temporary sibling, rename). Fails with "state
// must be an object", "state too large" (more than 65,536 bytes compact), the
// sentence of a file that cannot be read (never replaced) or the system's
// error text.
[[nodiscard]] Status save_state(const std::filesystem::path& logbook, const Json& value);

// `logbook_append`, `logbook_state_load`, `logbook_state_save` (answered at
// once, in the logbook beside the workspace file).
void register_commands(command::Registry& registry);

}  // namespace corvex::logbook
