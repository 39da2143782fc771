// The doc answers the docs view reads, made from whatever the companion
// answered (a service body or a command's output): the list answer (`ok`,
// `contract`, `source`, `vault`, `linked`, `reason`, `pages`, `total`), the
// page answer (`ok`, `contract`, `source`, `vault`, `page`) and the failure
// answer (`ok` false, `needs_update`, `reason`, `pages` [] and what later
// steps add). Pure functions; none fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace corvex::docs {

inline constexpr std::size_t kMaxPages = 500;
inline constexpr std::size_t kReasonBytes = 240;
inline constexpr std::size_t kSummaryBytes = 400;

inline constexpr std::string_view kNeedsNewer = "Needs a newer Corvex";
inline constexpr std::string_view kNotInstalled = "Corvex is not installed on this computer.";
inline constexpr std::string_view kNoPage = "cor-vex returned no page.";

// The first object in `text` (tried at each "{") with one of the keys
// `contract`, `pages`, `page`, `sections` or `error`.
std::optional<Json> document(std::string_view text);

// (code, message) of the error a document reports.
std::optional<std::pair<std::string, std::string>> doc_error(const Json& document);

// Whether the text says the companion does not know the docs commands.
bool too_old(std::string_view text);

Json empty(std::string_view reason, bool needs_update);
Json errored(const std::string& code, const std::string& message);
// The answer for output in which no document was found.
Json failure(bool ok, std::string_view output, std::string_view errors);

// The vault name and the linked flag a document gives.
std::pair<std::optional<std::string>, std::optional<bool>> vault_of(const Json& document);
// Whether an answer says the project has no team vault or is not linked.
bool unshared(const Json& answer);

Json parse_list(bool ok, std::string_view output, std::string_view errors);
Json parse_show(bool ok, std::string_view output, std::string_view errors);

// The cloud answer with the local docs' verdict folded in.
Json merge_local(Json cloud, const Json& local);

// One raw page of a list as its row, or none without an id.
std::optional<Json> summary(const Json& raw);

// The list narrowed to the rows holding every word of `query` (title, id,
// kind, summary, status; case ignored), `matched` set, cut to `limit`.
Json filtered(Json answer, const std::optional<std::string>& query, std::uint64_t limit);

}  // namespace corvex::docs
