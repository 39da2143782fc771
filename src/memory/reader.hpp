// The Orchestrator's memory as the companion lists it: one run of
// "knowledge list" (or one answer of its service route) made into the one
// answer the memory view shows, and the recovery of a list that the
// companion withheld because one record trips the gateway's redaction floor.
//
// Answers (keys in this order):
//   list      {"ok": true, "facts", "total", "truncated"}
//   empty     {"ok": true, "facts": [], "total": 0}
//   failure   {"ok": false, "needs_update", "reason", "facts": [], "total": 0}
//   withheld  {"ok": false, "needs_update": false, "withheld": true, "reason",
//              "facts": [], "total": 0}  (only between `parse` and `or_recover`)
//   partial   {"ok": true, "facts", "total", "withheld": true, "reason"}
// Nothing here keeps state or runs a program: the recovery's narrower reads go
// through the loader the caller hands in.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::memory {

// A narrower read of the same folder: (category, query, limit) -> answer.
using Loader =
    std::function<Json(const std::optional<std::string>& category, const std::optional<std::string>& query, std::uint64_t limit)>;

// The answer of one run (a service answer: its body and an empty `err`).
// Only an object whose "contract" is "local-read/1" is a document; without
// one the text decides ("Usage", "No knowledge stored", its first line).
Json parse(std::string_view out, std::string_view err);

Json failed(const std::string& reason, bool needs_update);
Json empty_ok();
Json withheld(std::string_view message);

// A withheld answer turned into a partial one by at most five reads, one
// after another: handoff records (200, then, only when that failed and a
// handoff key is given, 50 with the key as query), then all categories
// (200, else 50, else 12); anything else comes back unchanged.
Json or_recover(const Json& answer, const Loader& loader, const std::optional<std::string>& handoff_key);

// The first line that is not blank, trimmed, cut to 240 characters; empty
// when there is none.
std::string first_line(std::string_view text);

// The trimmed text when it can name part of a record: not empty, at most 200
// bytes, no control character.
std::optional<std::string> clean_part(std::string_view text);

}  // namespace corvex::memory
