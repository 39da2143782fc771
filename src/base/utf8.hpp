// UTF-8 checks and counting on byte strings.
//
// Texts cross process and file boundaries as bytes; these helpers decide
// whether such bytes are UTF-8 and count characters as Unicode scalar values,
// which is how the stores' limits are stated.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::utf8 {

// True when `text` is well-formed UTF-8 (no overlongs, no surrogates, nothing
// beyond U+10FFFF).
bool valid(std::string_view text);

// The number of scalar values in well-formed `text`.
std::size_t count(std::string_view text);

// True when `pos` is 0, the end, or the first byte of a character in `text`.
bool is_boundary(std::string_view text, std::size_t pos);

// Decodes one character at `pos` and advances `pos`; none at the end. An
// ill-formed sequence gives U+FFFD and is skipped by its maximal subpart.
std::optional<char32_t> next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c`.
void append(std::string& out, char32_t c);

// Replaces every ill-formed sequence with U+FFFD (as a lossy path-to-text
// conversion does).
std::string lossy(std::string_view bytes);

// Control characters in the Unicode sense: U+0000-U+001F and U+007F-U+009F.
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// `text` made safe to write to a terminal: every control character except
// line feed and tab is dropped (so an escape sequence loses its ESC and shows
// as plain text), and ill-formed sequences become U+FFFD.
std::string for_terminal(std::string_view text);

// How many characters of an outside value a message quotes back.
inline constexpr std::size_t kQuotedChars = 200;

// `text` as a message quotes it back: cut after `max_chars` characters with
// "…" marking the cut, and escaped, so that what comes from outside can
// neither start a line nor drive a terminal nor turn the sentence around it:
// NUL, line feed, carriage return and tab are written "\0", "\n", "\r",
// "\t", other control characters "\x1b", and the bidirectional marks and
// overrides and the line and paragraph separators "\u202e" (ill-formed
// sequences become U+FFFD). Every message that quotes outside text goes
// through here.
std::string shortened(std::string_view text, std::size_t max_chars = kQuotedChars);

// Whether `c` changes the direction of the text around it or breaks its
// line without being a control character (the bidirectional marks,
// embeddings, overrides and isolates, and U+2028, U+2029).
bool turns_text(char32_t c);

// The first `n` characters of `text`, without a mark (ill-formed sequences
// become U+FFFD).
std::string first_chars(std::string_view text, std::size_t n);

// White space as Unicode defines it (the White_Space property).
bool is_space(char32_t c);

// A letter or digit: ASCII ones, and above ASCII what Unicode calls
// alphabetic or numeric (ICU's property tables).
bool is_alphanumeric(char32_t c);

// `text` without leading and trailing Unicode white space.
std::string_view trim(std::string_view text);

// The lines of `text` (as `text::lines` splits them), each trimmed.
std::vector<std::string_view> trimmed_lines(std::string_view text);

// Lowercase by the C library's Unicode tables, character by character
// (ill-formed sequences become U+FFFD first).
std::string lower(std::string_view text);

// `lower` with the unconditional full mappings of Unicode's special casing:
// U+0130 becomes "i" and U+0307, where `lower` gives a bare "i", so a match
// on the lowered text does not find words the full mapping would not hold.
// (The context-dependent final sigma is not applied: it only chooses between
// two Greek letters.)
std::string lower_full(std::string_view text);

// The words of `text` lowered by `lower_full`, split at Unicode white space:
// what a search box's words are matched with.
std::vector<std::string> lower_words(std::string_view text);

}  // namespace corvex::utf8
