// The agent bus of one host: the companion's presence list and bus list run
// on the host through its file service. When the host's companion refuses
// the all-projects list, the messages are read project by project for the
// roots the front end names, and that refusal is remembered for 60 s.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::bus {

inline constexpr std::size_t kHostRoots = 16;
inline constexpr std::size_t kReaders = 8;
inline constexpr std::chrono::seconds kRefusalLife{60};

// {"ok": true, "host", "agents", "messages", "degraded"?}, or {"ok": false,
// "error", "host"} ({"ok": false, "error": "not a host"} for this computer).
// Never fails; blocks while the host answers.
Json host_snapshot(const hostfs::At& at, const std::vector<std::string>& roots);

// The roots worth reading: trimmed, without trailing "/", absolute or "~/",
// no NUL, no repeats, at most 16.
std::vector<std::string> host_roots(const std::vector<std::string>& roots);

// The companion's document of `kind` from one run on the host, or why none.
std::expected<Json, std::string> host_read(const hostfs::At& at, const std::string& folder,
                                           const std::vector<std::string>& args, std::string_view kind);
std::expected<Json, std::string> host_doc(std::string_view host, const Json& doc, std::string_view kind);

namespace testing {
using Clock = std::function<std::chrono::steady_clock::time_point()>;
// The monotonic clock of the refusal memo (none: the real one).
void set_clock(Clock clock);
// Forgets every remembered refusal.
void reset_refusals();
// Called in each per-project reader before it reads (tests make it throw).
void set_reader_hook(std::function<void(const std::string& root)> hook);
}  // namespace testing

}  // namespace corvex::bus
