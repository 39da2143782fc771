// Readers of the companion's answers: the JSON document inside a run's
// output, a refusal inside an answer, the service's local-read contract, and
// its knowledge-capture line ("Capture gate: 12 considered, +3 captured,
// rejected: too short 4, dup 1").
// Every parse goes through the nesting-limited parser for outside text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"

namespace corvex::cloud {

// The JSON object in output that may hold other lines: the text from its
// first "{" to the end when that is one object; else the last non-empty line
// that begins with "{", read alone (only that line is tried). None otherwise.
std::optional<Json> json_doc(std::string_view text);

// The member at a JSON pointer ("/org/name"), or null when it is missing or
// the pointer is malformed.
const Json* at_pointer(const Json& doc, const char* pointer);

// A refusal as the companion gives it.
struct Refusal {
    std::string code;     // as given (not trimmed, maybe empty), "internal" when none
    std::string message;  // cleaned to 240 characters, "Corvex could not answer." when none
    bool operator==(const Refusal&) const = default;
};

// The refusal in an answer whose `kind` is "error" or that has an `error`
// member of any value (null included); none for any other answer.
std::optional<Refusal> local_error(const Json& answer);

// A failed run's words for the person, from its two outputs in turn: the
// message of an error object the companion wrote (its raw JSON is no
// sentence), or the words of `kUnreadableError` for JSON without one; else
// the first non-empty line, cleaned and cut to `limit` characters. None when
// both are empty. `skip`: lines holding it are passed over.
std::optional<std::string> failure_words(std::string_view first, std::string_view second, std::size_t limit,
                                         std::string_view skip = {});
inline constexpr std::string_view kUnreadableError = "Corvex failed with an answer this app could not read.";

// True when the answer's `contract` is the string "local-read/1".
bool is_local_read(const Json& answer);

// The text without control characters (line feeds and tabs dropped, not
// replaced) nor the marks that turn text (`utf8::turns_text`), trimmed, cut
// to its first `limit` characters.
std::string clean(std::string_view text, std::size_t limit);

// An identifier out of an answer value: a string cleaned to 120 characters,
// when that leaves something; none for anything else (null or absent too).
std::optional<std::string> ident(const Json* value);

// A non-negative number of a companion document: a JSON integer of 0 or
// more unchanged; another number of 0 or more taken to the nearest integer
// (halves away from zero) and capped at 18446744073709551615. None for a
// negative number or a value that is no number.
std::optional<std::uint64_t> count_of(const Json& value);

// A decimal integer of ASCII digits only (with an optional leading "+" when
// `plus` allows it) up to 18446744073709551615; none for anything else.
std::optional<std::uint64_t> decimal(std::string_view text, bool plus);

// An https address of 9 to 2048 bytes without any white space (a gateway's
// base URL, a top-up page).
bool https_url_ok(std::string_view text);

// {"considered", "captured", "rejected": {reason: count, ...}} from the line;
// a leading "label: " whose label has no space is dropped first; null when
// either count is missing or not a number. Rejected entries that do not read
// as "reason count" are skipped.
Json capture(std::string_view line);

}  // namespace corvex::cloud
