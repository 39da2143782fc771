// The pull request (merge request on GitLab) of the checked-out branch, opened
// and looked up from the Source Control view: GitHub through `gh`, GitLab
// through `glab`, both one command line through the change runner; Bitbucket,
// Azure DevOps and Gitea or Forgejo through the REST forges.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::git {

// Longest title (characters, after cleaning and trimming) and body (characters).
inline constexpr size_t kMaxTitle = 250;
inline constexpr size_t kMaxBody = 60000;
// An old glab without a description-file option gets the body inline only
// while its quoted form stays this small, far below the system's 128 KiB cap
// on one argument (the line is quoted once more for the companion).
inline constexpr size_t kMaxInlineBody = 16 * 1024;

// {url, output}: the new request's address (null when the client printed
// none) and the last 6 lines of the client's output. The body travels in a
// private temporary file, never on the command line.
[[nodiscard]] Result<Json> pr_create(const std::filesystem::path& cwd, std::string_view kind, std::string_view title,
                                     std::string_view body, const std::optional<std::string>& base, bool draft);

// {url, number, state, title, draft} of the branch's open request, or null
// whenever there is none or it cannot be found out.
Json pr_status(const std::filesystem::path& cwd, std::string_view kind);

// The title without control characters, trimmed, cut to 250 characters.
std::string clean_title(std::string_view title);
// The body without control characters other than tab and line feed, cut to
// 60,000 characters.
std::string clean_body(std::string_view body);

}  // namespace corvex::git
