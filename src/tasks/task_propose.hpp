// Proposing a task for a project folder: a shared task on the team's board,
// or one of the companion's local tasks, on this computer or on a host.
// Every value goes to the companion as one plain argument of an argument
// vector, so nothing in a title or goal is ever read by a shell.
#pragma once

#include <expected>
#include <string>

#include "hostfs/hostfs.hpp"

namespace corvex::cloud {

inline constexpr std::string_view kProposeRule =
    "A task needs a title (5 characters or more) and acceptance criteria.";

// The texts as sent: each trimmed of white space, then cut (title 180, goal
// and acceptance 2000 characters); never cleaned of anything else.
struct Proposal {
    std::string title;
    std::string goal;
    std::string acceptance;
};
// The normalised texts, or none when the title is shorter than 5 characters
// or the acceptance is empty.
std::optional<Proposal> normalised(std::string_view title, std::string_view goal, std::string_view acceptance);

// The companion's words on success (standard output and standard error,
// each trimmed, joined by a line feed, trimmed), or one sentence: the
// folder's, the rule's, the runner's, the companion's own, or the road's
// fallback when it failed silently. A shared proposal, and any proposal on a
// host, marks the folder's cached tasks outdated once the companion ran.
std::expected<std::string, std::string> propose_at(const hostfs::At& at, const std::string& cwd, bool cloud,
                                                   std::string_view title, std::string_view goal,
                                                   std::string_view acceptance);

// The outcome of a run that took place (see `propose_at`).
std::expected<std::string, std::string> proposal_outcome(bool success, std::string_view out, std::string_view err,
                                                         std::string_view fallback);

}  // namespace corvex::cloud
