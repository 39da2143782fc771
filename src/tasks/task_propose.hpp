// Proposing a task for a project folder: a shared task on the team's board,
// or one of the companion's local tasks, on this computer or on a host.
// Every value goes to the companion as one plain argument of an argument
// vector, so nothing in a title or goal is ever read by a shell.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "hostfs/hostfs.hpp"

namespace corvex::tasks {

// The companion's words on success (standard output and standard error,
// each trimmed, joined by a line feed, trimmed), or one sentence: the
// folder's, the rule's, the runner's, the companion's own, or the road's
// fallback when it failed silently. A shared proposal, and any proposal on a
// host, marks the folder's cached tasks outdated once the companion ran.
std::expected<std::string, std::string> propose_at(const hostfs::At& at, const std::string& cwd, bool cloud,
                                                   std::string_view title, std::string_view goal,
                                                   std::string_view acceptance);

}  // namespace corvex::tasks
