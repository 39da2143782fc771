// What the agents on the bus coordinate with: leases on paths, symbols and
// Work Graph nodes, and the agents' diaries and briefs. The companion keeps
// them; its service is asked first, its command line only where the service
// is not there (writes) or gave no usable answer (reads). The diaries are the
// companion's files, read directly and never written.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::bus_coord {

namespace fs = std::filesystem;

// The sentence of a companion without leases.
inline constexpr std::string_view kNoLeases =
    "This Corvex has no leases (agent-bus/1 leases need Corvex 3.12.3 or newer). Update Corvex to see and release "
    "them here.";

// A text handed to the companion as an identifier: at most 256 bytes, not
// blank, no "-" first after leading white space, no control character.
bool id_ok(std::string_view text);

// The row of one companion lease object; none without a required member.
std::optional<Json> lease_row(const Json& lease);

// One bus subcommand on the command line (20 s): its document when of the
// expected kind or a refusal other than "unknown bus action"; none for a
// companion that does not know the action.
std::optional<Json> cli_doc(const std::vector<std::string>& argv, std::string_view expected_kind);

// {"ok", "offered", "via", "leases" | "error"}; never fails.
Json leases(const std::string& project_root);
// {"granted", "lease", "held_by"} or the sentence why not.
Result<Json> claim(const std::string& project_root, const std::string& kind, const std::string& resource,
                   std::uint64_t minutes);
// The companion's `released`, or the sentence why not.
Result<bool> release(const std::string& owner, const std::string& lease);

// Each diary file directly in `folder` (extension exactly "json", a regular
// file through links) with its modification time, appended in listing order.
void read_diaries(const fs::path& folder, std::vector<std::pair<fs::file_time_type, fs::path>>& list);

// The row of one diary document: its last 100 entries (last first, those
// without text type, content or time dropped); none without an array of
// entries, a non-blank text agent id or a text project folder.
std::optional<Json> diary_row(const Json& doc);

// The largest diary file read; a larger one is passed over.
inline constexpr std::uint64_t kDiaryMax = std::uint64_t{4} << 20;

// {"ok": true, "diaries": [...]} of the diaries under `root` (the companion's
// "agents/diaries"); never fails.
Json diaries_in(const fs::path& root);
// `diaries_in` of the companion's data folder.
Json diaries();

// The brief of a sub-agent: {"via", "text", "pack"}, or the sentence why not.
Result<Json> brief(const std::string& cwd, const std::string& task, std::optional<std::uint64_t> budget);

void register_commands(command::Registry& registry);

}  // namespace corvex::bus_coord
