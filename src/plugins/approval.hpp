// Approval of what a server runs: a test of a project's shared server, or
// of any agent other than Claude Code, first shows what would run and needs
// the person's yes, bound to a BLAKE3 hash of the whole definition and the
// folder it applies to. Approvals are kept in `trust.json`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "plugins/servers.hpp"

namespace corvex::plugins {

// 64 lower-case hex digits of the BLAKE3 hash of [folder, agent, scope,
// name, transport, command, args, url, env, headers] in compact JSON.
std::string run_hash(const Raw& server, const fs::path& folder);

// Approved already, or now by `approve` (recorded); false when the person
// has yet to see it; the changed-definition sentence for a stale `approve`.
[[nodiscard]] Result<bool> approved(const fs::path& state_dir, const fs::path& folder, std::string_view hash,
                                    const std::optional<std::string>& approve);

// {"confirm": {...}}: what would run, masked; names of variables, headers
// and of every variable the test fills in (`refs`), never their values.
Json confirm_of(const Raw& server, const fs::path& folder, std::string_view hash);

}  // namespace corvex::plugins
