// Finding the companion's JSON document inside output that may hold other
// text: warnings, progress lines, stray braces. Each "{" from the left is
// tried as the start of one JSON value (text after its end does not matter);
// the first object the caller wants is the document.
//
// The work is bounded: the end of the value that starts at a "{" is found by
// one linear pass (strings and escapes respected), only that span goes to the
// nesting-limited parser, and all passes together look at no more than a
// fixed multiple of the text's length. Output built to defeat the search
// (thousands of unclosed braces before the document) therefore finds nothing
// rather than taking quadratic time.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "base/json.hpp"

namespace corvex::knowledge {

// How many bytes all spans together may cover, as a multiple of the text's
// length (plus a small floor for short texts).
inline constexpr std::size_t kScanFactor = 8;
inline constexpr std::size_t kScanFloor = std::size_t{1} << 20;

// The end (one past) of the JSON object or array that begins at `from`
// (which must be "{" or "["), or none when it does not close within `text`.
// Strings are skipped with their escapes; nothing else is checked. Adds the
// bytes looked at to `work`.
std::optional<std::size_t> value_end(std::string_view text, std::size_t from, std::size_t& work);

// The first object that begins at a "{" of `text`, parses, and satisfies
// `wanted`; none when there is none or the work bound ran out first.
std::optional<Json> first_object(std::string_view text, const std::function<bool(const Json&)>& wanted);

}  // namespace corvex::knowledge
