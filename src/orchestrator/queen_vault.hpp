// The Orchestrator's folder and its team vault: the vault state the front end
// shows and the one terminal line that links the folder to the team's vault.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::queen_vault {

// Links the Orchestrator's folder to the vault "queen" of team `team`, then
// connects, the connect running only when the link succeeded; none for a
// team id that is not 1 to 64 of a-z, 0-9, "_" and "-" starting with a-z or 0-9.
std::optional<std::string> share_script(std::string_view team, bool powershell);

// The link file is the companion's; more than this is not read.
inline constexpr std::size_t kMaxLinkFileBytes = 64u << 10;

// The vault state document of `folder` from its cloud status document `status`:
// the eight status members (null when missing), `linked`, `identity`, `folder`.
Json state_of(const std::filesystem::path& folder, const Json& status);

// As `state_of`, with the folder's cloud status read through the companion
// (fresh with `force`). Blocks; never fails.
Json state(const std::filesystem::path& folder, bool force);

}  // namespace corvex::queen_vault
