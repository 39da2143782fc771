// Readers of the companion's knowledge facts in their two forms: the
// service's ("knowledge.list") and the export command's. Each turns one fact
// into the one record the knowledge view lists, keys in this order: `text`,
// `category`, `key`, `status`, `reason`, `source`, `source_kind`, `updated`,
// `auto`. A fact without a usable statement gives none. Pure functions.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::knowledge {

// The text on one line: runs of Unicode white space become one blank, ends
// trimmed; more than `max` characters become the first `max` - 1 and "…".
std::string one_line(std::string_view text, std::size_t max);

// The text without the wrapper that marks data from another party (its
// opening line, an optional "(Data from another party" label and its closing
// line); any other text only trimmed.
std::string unwrap_foreign(std::string_view text);

// Whether an origin's chain of derivations ends in providers only.
bool sourced(const Json& origin);

// Whether an export fact was captured by a machine ("auto:" categories and
// keys, the "auto-capture" session, findings that only say a file was read
// or changed).
bool machine_derived(const Json& fact);

std::optional<Json> service_fact(const Json& fact);
std::optional<Json> export_fact(const Json& fact);

// The trimmed text of `obj[key]` when it is a string that is not blank.
std::optional<std::string> nonblank(const Json& obj, const char* key);

}  // namespace corvex::knowledge
