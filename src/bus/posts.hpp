// Posts on the agent bus: to agents on this computer (the service's
// "agent.post") or on a host (the companion's command line there), and
// questions and progress notes to a team vault, as the Orchestrator's agent
// or signed with this computer's chat key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"
#include "bus/signer.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::bus {

inline constexpr std::string_view kNotRunning =
    "The Corvex service is not running, so nothing was sent. Start it (cor-vex serve), then send again.";
inline constexpr std::string_view kNoAgentPost =
    "This Corvex does not take messages from the app (no agent.post), so nothing was sent. Update Corvex, then "
    "send again.";
inline constexpr std::string_view kUnconfirmed =
    "Corvex did not confirm the message. It may have been sent; look in Messages before sending it again.";
inline constexpr std::string_view kNoProjectOnHost = "A message to a host's agents needs their project.";
inline constexpr std::string_view kNoteUnsaid = "This Corvex does not say whether the message leaves the machine.";

// Posts to `to` (empty: every agent of the project); the ids the companion
// gave, or the sentence why not. On this computer a post the service did not
// confirm is never sent again.
Result<std::vector<std::string>> post_at(const hostfs::At& at, const std::vector<std::string>& to,
                                         const std::string& message, const std::optional<std::string>& project_root,
                                         const std::optional<std::string>& thread);

// A host's "~" or "~/..." root with the host's home put in; any other root,
// and this computer's, unchanged.
std::string host_root(const hostfs::At& at, const std::string& root);

// The vault bus address "#workspace/vault".
bool vault_address_ok(std::string_view address);

// The fixed refusal of a post whose Orchestrator has no active agent.
Json not_connected();

// The post answer of a companion bus post's command-line output.
Json cli_answer(std::string_view out, std::string_view err);

// One companion command line at the post's place: the error text, or its
// output.
struct CliRun {
    std::string out;
    bool ok = false;
    std::string err;
};
using RunCv = std::function<std::expected<CliRun, std::string>(const std::vector<std::string>& args)>;

// Finds the Orchestrator's active agent for `session` in the agent list and
// posts as it.
Json post_as_orchestrator(const RunCv& run, const std::string& session, const std::string& address,
                          const std::string& message, const std::string& kind, const std::optional<std::string>& thread,
                          const std::string& project_root);

// A question or progress note to a vault as the Orchestrator.
Json post_cloud(const hostfs::At& at, const std::string& address, const std::string& message, const std::string& kind,
                const std::optional<std::string>& thread, const std::string& project_root, const std::string& session);

// The same, signed with this computer's chat key by `signer`; refused for a
// host before anything is signed.
Json post_cloud_signed(const Signer& signer, const hostfs::At& at, const std::string& address,
                       const std::string& message, const std::string& kind, const std::optional<std::string>& thread,
                       const std::string& project_root);

}  // namespace corvex::bus
