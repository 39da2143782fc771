// A task proposal's texts and the reading of the companion's answer to one,
// shared by the shared and the local proposal.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace corvex::tasks {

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

// The outcome of a run that took place: the companion's words on success
// (standard output and standard error, each trimmed, joined by a line feed,
// trimmed), else those words, or `fallback` when it failed silently.
std::expected<std::string, std::string> proposal_outcome(bool success, std::string_view out, std::string_view err,
                                                         std::string_view fallback);

}  // namespace corvex::tasks
