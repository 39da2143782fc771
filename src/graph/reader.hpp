// The relations graph reader: turns one run of the companion's "knowledge
// related" (its success, standard output and standard error) into the one
// document the front end draws: a graph (at most 400 nodes, the root first,
// and 1,200 edges), a no-such-entry document, or a failure document with a
// one-line reason. Companion versions spell keys differently, print text
// around the JSON, answer with an error document or, when they do not know
// the subcommand, a usage text; every form ends in a document. Pure: no I/O,
// no state, never fails.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::graph {

inline constexpr std::size_t kMaxNodes = 400;
inline constexpr std::size_t kMaxEdges = 1200;
inline constexpr std::size_t kLabelChars = 400;
inline constexpr std::size_t kReasonChars = 240;

// The document of one run; `id` is the requested id, already trimmed.
Json parse(bool success, std::string_view out, std::string_view err, const std::string& id);

// One node record for `id`, completed from the companion's object for it
// when there is one (a source that is no object adds nothing).
Json node(const std::string& id, const Json* source);

// White-space runs made one space, both ends trimmed; more than `max`
// characters become the first `max` - 1 and "…".
std::string one_line(std::string_view text, std::size_t max);

// {"ok": false, "reason": reason, "nodes": [], "edges": []}.
Json fail(const std::string& reason);

// The first of `keys` that holds a string not blank after trimming, trimmed;
// none when none does or `value` is no object.
std::optional<std::string> s(const Json& value, std::initializer_list<std::string_view> keys);

}  // namespace corvex::graph
