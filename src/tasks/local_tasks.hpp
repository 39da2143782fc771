// A project's local tasks: the tasks the companion keeps for one project on
// the computer where it lies, apart from the team's board. Read plain
// (`tasks list --json`) or linked (`tasks list --json --local`, for a project
// linked to a vault), on this computer as argument vectors with the error
// output joined to the output, on a host through the host file service.
// Local lists are not cached; the one thing remembered is whether this
// computer's companion answers the plain list at all (`LOCAL`), valid while
// its executable's stamp is unchanged.
#pragma once

#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::tasks {

inline constexpr std::string_view kNeedsNewer = "Local tasks need a newer Corvex.";
inline constexpr std::string_view kNeedsNewerOnHost = "Local tasks need a newer Corvex on the host.";
inline constexpr std::string_view kNoLocal = "Local tasks of a shared project need a newer Corvex.";
inline constexpr std::string_view kNoAnswer = "Corvex gave no answer.";
inline constexpr std::string_view kNoAnswerOnHost = "Corvex on the host gave no answer.";

// What was learned of this computer's companion, and the stamp of its
// executable then (`instance::binary_stamp`).
struct Remembered {
    bool known = false;
    std::optional<std::string> stamp;
};
struct Local {
    std::mutex mutex;
    std::optional<Remembered> value;
};
// The remembered answer; nothing at start, replaced by every plain read here.
extern Local LOCAL;

// Whether the companion offers local tasks, as remembered while its stamp holds.
enum class Known { Yes, No, Unknown };
Known local_known();
// Records `known` with the current stamp (taken before the lock).
void set_local(bool known);

// True when `output` names an unknown subcommand ("unknown tasks
// subcommand", "unknown command", "unrecognized subcommand"; case matters).
bool needs_newer(std::string_view output);

// {ok false, error, tasks []}: the first non-blank line of `text`, else
// `fallback`, cleaned to 240 characters.
Json no_answer(std::string_view text, std::string_view fallback);

// The local list answer of a folder at a place; never fails (see the header).
Json local_list_at(const hostfs::At& at, const std::string& cwd, bool linked);
// The linked read (every answer but "no_local" ends with `in_linked`).
Json both_lists(const hostfs::At& at, const std::string& cwd);
// One read on a host; `local` chooses the linked arguments.
Json host_list(const hostfs::At& at, const std::string& cwd, bool local);
// The plain read on this computer; records `LOCAL`.
Json run_local_list(const std::string& cwd);

// A local proposal on this computer: the outcome as `proposal_outcome`
// reads it, "Local tasks need a newer Corvex." for an old companion. No
// cache is touched.
std::expected<std::string, std::string> local_propose(const std::string& cwd, std::string_view title,
                                                      std::string_view goal, std::string_view acceptance);

}  // namespace corvex::tasks
