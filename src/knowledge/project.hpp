// What the companion knows about a project, as one knowledge document: the
// facts (at most 200 records, see facts.hpp), their total, counts by status,
// the cloud vaults they came from and how many machine-captured facts were
// left out. Read through the companion's service ("knowledge.list") when it
// offers the route, else its export command; on a host through the host file
// service. Documents with `ok` true are kept for a minute per place, folder
// and account epoch. No operation here fails: every failure is a document
// with `ok` false and a `reason`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::knowledge {

inline constexpr std::size_t kListed = 200;
inline constexpr std::size_t kServiceFacts = 1000;
inline constexpr std::size_t kMessageChars = 240;

inline constexpr std::string_view kNoKnowledge = "No knowledge for this project yet.";
inline constexpr std::string_view kNoList = "The knowledge export has no list of facts.";

// The document of a folder on this computer; `force` skips the kept copy
// (the fresh document is still kept). A missing folder: "folder not found".
Json project(const std::string& folder, bool force);
// The same at a place; on a host the folder is checked there first.
Json project_at(const hostfs::At& at, const std::string& folder, bool force);

// The document narrowed to the facts holding every word of `query` (in
// their text, category, source and key, case ignored), `matched` set to how
// many, then cut to `limit`. A document without a list of facts is answered
// unchanged.
Json filtered(Json document, const std::optional<std::string>& query, std::uint64_t limit);

// Drops the kept documents read under `epoch` (an account switch).
void forget(std::uint64_t epoch);
// A copy of a fresh kept document.
std::optional<Json> kept(const std::string& key);

Json load_here(const std::string& folder);
Json load_host(const hostfs::At& at, const std::string& folder);

// One run of the export command read into a document; `now` is the time
// text expiry is measured against (`now_rfc3339` in `parse`).
Json parse(bool success, std::string_view out, std::string_view err);
Json parse_at(bool success, std::string_view out, std::string_view err, const std::string& now);

// Whether a fact's `valid_until` has passed at `now`: compared as instants
// when both read as RFC 3339 times, else byte by byte.
bool expired(std::string_view valid_until, std::string_view now);

Json summary(std::vector<Json> records, const std::optional<std::string>& project_root, std::uint64_t auto_captured);
Json empty(std::string_view reason);

namespace testing {
void clear_cache();
std::size_t cache_size();
}  // namespace testing

}  // namespace corvex::knowledge
