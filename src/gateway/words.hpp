// Small text rules shared by the companion's context and intel operations.
// Texts are counted in code points, never bytes: the limits the person reads
// ("at most 80 characters") are limits of characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::gateway {

// The member `key` of an object, or null for a missing member or a value
// that is no object.
const Json* member(const Json& object, std::string_view key);

// True when `v` is the string `text`.
bool is_text(const Json* v, std::string_view text);

// The string `v`, or the empty text for anything else.
std::string_view text_of(const Json* v);

// True when `text` is empty after trimming white space.
bool blank(std::string_view text);

// The first `limit` code points of `text` (all of it when shorter).
std::string first_chars(std::string_view text, std::size_t limit);

// True when `text` holds a control character (U+0000-U+001F, U+007F-U+009F).
bool has_control(std::string_view text);

// `text` without its control characters.
std::string without_controls(std::string_view text);

// A value from outside quoted back in a sentence: at most 200 code points,
// cut ones ending in "…", so a huge argument is never echoed whole.
std::string echo(std::string_view text);

// `text` as one POSIX shell word (single quotes, each ' written '\'').
std::string sq(std::string_view text);

// The first line of `text`: up to its first line feed, a carriage return
// right before it dropped.
std::string_view line_one(std::string_view text);

}  // namespace corvex::gateway
