// Taking personal data and secrets out of a text before it leaves the app in
// a crash report: the home folder, values of secret key words, credentials
// after an authorization scheme, paths, URLs, e-mail addresses and
// secret-looking tokens each become a fixed marker ("~", "[redacted]",
// "[path]", "[host]", "?[query]", "[email]"). A line and column suffix behind
// a path survives, so a scrubbed backtrace still points at source lines.
//
// Pure functions: no state, no files, no failures, any thread. Every pass is
// linear in the length of its text, so a message of megabytes cannot stall
// the thread that reports a crash.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvex::support {

// The whole scrubber: `text` scrubbed and cut to `limit` characters (code
// points); a longer result keeps its first `limit` characters followed by
// "…". Invalid UTF-8 is read with U+FFFD in its place.
std::string scrub(std::string_view text, std::size_t limit);

// Where an authorization scheme word ("bearer", "basic", "token", "digest")
// stands at character `at` of `chars`: the word in lower case and the index
// where its credential begins.
std::optional<std::pair<std::string, std::size_t>> scheme_at(std::u32string_view chars, std::size_t at);

struct PathFound {
    std::u32string replacement;  // "[path]" and the line and column suffix
    std::size_t end = 0;         // the index after the path
    std::u32string tail;         // trimmed white space and punctuation, back into plain text
};
// The absolute path that begins at `start`, its end searched from `scan` on.
PathFound abs_path_from(std::u32string_view chars, std::size_t start, std::size_t scan);

// Characters that may continue a file or folder name after a slash.
bool name_char(char32_t c);
// Characters that end an unquoted value of a key word.
bool ends_key_value(char32_t c);

// The word layer: plain text scrubbed word by word.
std::string scrub_words(std::string_view text);
// One run of word characters (or of separators, returned unchanged).
std::string scrub_word(std::string_view word);
bool word_char(char32_t c);
// One URL starting with its scheme; `scheme_length` is the byte position of "://".
std::string scrub_url(std::string_view url, std::size_t scheme_length);
// Secret values after key words, and secret-looking tokens, in one word or URL.
std::string redact(std::string_view text);
// The ":line" or ":line:column" suffix of a path; empty when there is none.
std::string line_col(std::string_view text);

}  // namespace corvex::support
