// The two REST calls of the REST forges: `create` opens a pull request and
// `status` finds the open one of a branch, each with one call signed in
// through git's credential helper (forges/forge_http.hpp). Neither keeps
// anything between calls.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::pr_forges {

// Opens a pull request from `branch` on the remote's REST forge and answers
// {url, output}. Errors, each a sentence: a URL of no REST forge; no base
// where the forge needs one; the sign-in's or the transport's sentence; a
// refusal "HTTP <status>: ..." with the forge's own detail (masked). A 2xx
// answer that gives no number is still success (the request exists, and a
// retry would open a second one), with an empty url.
[[nodiscard]] Result<Json> create(const std::filesystem::path& top, std::string_view url,
                                  std::string_view branch, const std::optional<std::string>& base,
                                  std::string_view title, std::string_view body, bool draft);

// The forge's open pull request from `branch` as a request summary, or null
// for every failure (no sign-in, no answer, a refusal) as for no request.
Json status(const std::filesystem::path& top, std::string_view url, std::string_view branch);

}  // namespace corvex::pr_forges
