// Tolerant readers of the companion's doc documents, whose shapes differ
// between its versions: a fact may stand under any of several keys, as text
// or as a number, padded or not at all. Also the cutter for long texts, the
// quoter for a value placed in a shell line, the reference parser, the
// anchor states, and the anchor and note records a page carries. Pure
// functions; none fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"

namespace corvex::docs {

using Keys = std::initializer_list<const char*>;

// The first key that holds a string not blank after trimming (trimmed) or a
// number (its JSON text).
std::optional<std::string> text_of(const Json& value, Keys keys);
// The first key that holds a non-negative integer.
std::optional<std::uint64_t> num(const Json& value, Keys keys);
// The elements of the array under `key`; anything else reads as none.
std::vector<Json> list(const Json& value, const char* key);
// The array under `key`, or null when it is not one (no copy).
const Json* array_at(const Json& value, const char* key);

// The marker a cut text ends with: two line feeds and "…".
inline constexpr std::string_view kCutMarker = "\n\n\u2026";
// At most `max` bytes on a character boundary, then the marker; a text that
// fits is unchanged.
std::string cut(std::string_view text, std::size_t max);

// One literal word of a POSIX shell line that the shell reads back as `text`.
// No doc loader passes a value through a shell (they run argument vectors);
// kept for lines a person may copy.
std::string quoted(std::string_view text);

// A count of a list summary: the first value under the keys, then the second
// value under them, else `fallback` when it is a non-negative integer, else 0.
std::uint64_t summary_count(const Json& first, const Json& second, Keys keys, const Json& fallback);

struct Ref {
    std::string kind;
    std::string target;
    std::optional<std::string> fragment;
    bool operator==(const Ref&) const = default;
};
Ref parse_ref(std::string_view text);

// "fresh", "noted", "gone" or "to_verify" for a word of the companion's
// vocabularies (after lower-casing, exact); none for any other.
std::optional<std::string> anchor_state(const std::optional<std::string>& word);

// The anchor record of an item: `kind`, `path`, `symbol`, `line`, `role`,
// `state`, `section`; none when it names neither a target nor a symbol.
std::optional<Json> anchor(const Json& item, const std::optional<std::string>& page_state);
// The note record of an item at `index`: `id`, `body`, `state`, `author`,
// `at`, `section`, `covers`, `anchor_state`; none without a body.
std::optional<Json> note(const Json& item, std::uint64_t index);

}  // namespace corvex::docs
