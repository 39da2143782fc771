// One janitor pass: retire stale cloud workers that no open session uses
// (at most four per machine), retry pending tmux ends on the hosts of the
// call (at most four), and, once per launch, hang up the terminal processes
// an earlier run of the app left behind, recording this run's for the next.
//
// A pass has 90 s: once they are spent no further machine is started and
// the host ends wait for the next pass. It prints one summary line on
// standard error when it did or skipped something.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "hygiene/retire.hpp"

namespace corvex::hygiene {

inline constexpr std::uint64_t kStaleMs = 86'400'000;
inline constexpr std::size_t kPerMachine = 4;
inline constexpr std::size_t kEndsPerPass = 4;
inline constexpr std::size_t kMaxPids = 64;

// One machine of the call and the sessions that stay open on it.
struct MachineKeep {
    std::optional<std::string> machine;
    std::vector<Use> keep;
    static std::expected<MachineKeep, std::string> from_json(const Json& doc);
};

// (workspace session id, process id) of this computer's terminals.
using TermProcs = std::vector<std::pair<std::string, std::uint32_t>>;

// Runs one pass and answers {"retired", "failed", "ended", "hung",
// "orphans": 0, "skipped", "ms"}. `now` is the wall clock in ms since 1970.
// Blocks: runs on the blocking pool.
Json tick(const std::filesystem::path& data_dir, const std::vector<MachineKeep>& machines,
          const std::vector<std::string>& sessions, const TermProcs& terms, const std::set<std::string>& live,
          std::uint64_t now);

// The third stage alone: answers how many processes were hung up.
std::size_t sweep_pids(const std::filesystem::path& data_dir, const TermProcs& terms);

// A process's creation time in whole seconds since 1970, as decimal text.
std::optional<std::string> start_text(std::uint32_t pid);

namespace testing {
// Forgets the known processes and lets the next pass sweep again.
void reset_sweep();
}  // namespace testing

}  // namespace corvex::hygiene
