// The pull-request poller: for one project folder, here or on a host, the
// open requests of its origin's forge with what the app knows and does about
// them. With automatic mode on, accepted requests that conflict with their
// target are brought up to date and accepted green ones are merged, unless
// over the size cap or stacked on an open request; failed jobs are attached.
//
// Three process-wide memories (`kept`, `refused`, `size_told`) remember, per
// place, folder, request and head commit, the outcomes that must not be
// repeated; each has its own lock, held for one lookup or one insertion and
// never while a command runs. A fourth set holds the updates under way, so
// two polls of one project never update the same head at once.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "forges/pipelines.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::pipelines {

inline constexpr std::string_view kAccepted = "accepted";
inline constexpr std::size_t kSizeToldMax = 1024;
inline constexpr std::string_view kUpdateRunning = "an update of this request is already running";

// A remembered update outcome.
struct Kept {
    enum class Kind { Updated, Conflict, Failed };
    Kind kind = Kind::Updated;
    std::vector<std::string> files;  // Conflict
    std::string reason;              // Failed
};

// The first reason the request may not be merged automatically; none when
// it may.
std::optional<std::string> merge_check(const Mr& request, bool auto_on);

// The poll answer: {"ok": true, "forge", "sign", "repo", "listed",
// "complete", "mrs", and the six record lists of this poll}, or
// {"ok": false, "reason"}. Blocks; never fails otherwise.
Json poll(const hostfs::At& place, const std::filesystem::path& folder, bool auto_on);

// The memories' key of a request: place ("local" here), folder, number and
// head, joined by NUL.
std::string memory_key(const hostfs::At& place, const std::filesystem::path& folder, const Mr& request);

namespace testing {
void forget_memories();
std::size_t size_told_count();
// Adds `count` keys no request has.
void fill_size_told(std::size_t count);
}  // namespace testing

}  // namespace corvex::pipelines
