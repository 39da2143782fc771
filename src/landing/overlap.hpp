// Landing overlap questions: the claims of a Landing status (two open
// changes touching the same code, or one whose code changed on the target
// branch) turned into needs-you items, read afresh from this computer's or a
// host's status at every call. Also the small readers of code-unit texts
// that the answers, the notes and the hotspot hints share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"
#include "landing/view.hpp"

namespace corvex::landing_overlap {

// Where a host's Landing host keeps its status, below the host account's home.
inline constexpr std::string_view REMOTE_STATUS = ".local/state/corvex-host/status.json";
inline constexpr std::uint64_t kStaleMs = 86'400'000;

inline constexpr std::string_view kNotReadHere = "Could not read the Landing status on this computer.";
inline constexpr std::string_view kNotText = "The Landing status is not text.";
inline constexpr std::string_view kReconnect = "This host needs an update before it can show Landing: reconnect the host.";

// A status read: nothing to show (no host, no file, older than a day), the
// view, or a sentence saying why the status cannot be shown.
using Status = std::variant<std::monostate, landing::Snapshot, std::string>;

// This computer's status (the Landing host's "status.json").
Status local_status();
// The status in one local file, aged against `now`.
Status read_status(const std::filesystem::path& path, std::chrono::system_clock::time_point now);
// A host's status, read only through its file service; `now_ms` since the epoch.
Status remote_status(const hostfs::At& place, std::uint64_t now_ms);

// The current time in whole milliseconds since the epoch (0 before it).
std::uint64_t now_ms();

// The parts of a unit text ("path#kind:…:name").
std::string_view unit_path(std::string_view unit);
std::string_view unit_name(std::string_view unit);
// "{path} ({word} {name})", or the path alone.
std::string unit_words(std::string_view unit);

// Controls removed, trimmed, then the first `n` characters (so a cut text
// may end in a space).
std::string clean(std::string_view text, std::size_t n);

// The lowercase slug of a project name used in question ids.
std::string slug(std::string_view name);

// The needs-you items of the projects of a view; `host` is the alias of the
// host whose status it is, none for this computer.
std::vector<Json> items(std::span<const landing::Project> projects, const std::optional<std::string>& host);

// The greatest `since` of the first queue entries of `numbers`, or null.
Json since_of(const landing::Project& project, std::span<const std::uint64_t> numbers);

// Appends the new items whose string ids were not in `list` when the call
// began, never letting it grow past `cap`.
void merge(std::vector<Json>& list, std::vector<Json> new_items, std::size_t cap);

// The needs-you list's calls: this computer's questions (a sentence goes
// under "landing"), and a host's (under "{alias} landing").
void take_local(std::vector<Json>& list, Json& reasons, std::size_t cap);
void take_remote(std::vector<Json>& list, Json& reasons, const hostfs::At& place, const std::string& alias,
                 std::size_t cap);

// The first queue entry with `number`, if any.
const landing::Entry* entry_of(const landing::Project& project, std::uint64_t number);

// The question id of a claim ("landing-overlap-{slug}-{low}-{high}" or
// "landing-overlap-{slug}-{a}-trunk").
std::string question_id(std::string_view project_slug, const landing::Claim& claim);

}  // namespace corvex::landing_overlap
