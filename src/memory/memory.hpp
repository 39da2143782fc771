// The Orchestrator's memory list and forget.
//
// The list is read where the Orchestrator runs: on this computer from the
// companion's service ("knowledge.list", 25 s) when it answers with a
// "local-read/1" document, else from its command line ("knowledge list
// --json --project-root F --limit 1000", an argument vector within 25 s); on
// a host from the host's companion through the host file service. A withheld
// list is recovered part by part (`or_recover`). The last good answer is kept
// in one slot for 30 s: the slot is not tied to the signed-in account, a read
// of another folder or host replaces it, and every forget that may have
// reached the companion empties it.
//
// Values that follow an option on a command line (a handoff key after
// "--query", a category or key after "--category"/"--key") could be read as
// options of their own when they begin with "-": on the command line such a
// handoff key is dropped and such a record is refused ("Unknown entry.");
// the service takes them in JSON unchanged.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::memory {

inline constexpr std::uint64_t kListLimit = 1000;

// The memory answer; never fails (see reader.hpp for its shapes).
Json list_at(const std::optional<std::string>& host, const std::string& folder, bool force,
             const std::optional<std::string>& handoff);

// Removes category/key of the Orchestrator's folder on this computer: the
// confirmation ("Removed c/k.", "c/k was not there." or what the command line
// printed) or why not.
[[nodiscard]] Result<std::string> forget(const std::string& folder, const std::string& category,
                                         const std::string& key);

void drop_cache();

namespace testing {
// Replaces the slot's clock; empty restores the steady clock.
void set_clock(std::function<std::chrono::steady_clock::time_point()> clock);
// The key the slot holds, if any.
std::optional<std::string> slot_key();
}  // namespace testing

}  // namespace corvex::memory
