// The hot readers' way in for JSON text from outside: transcript lines,
// the stream-json and ACP lines of agents, companion event data. The text
// is parsed by simdjson (whole-document validation at several GB/s) and
// only then turned into the program's JSON type; small documents and
// everything that is written keep to `parse_json`.
//
// The rules are those of `parse_json`, with the same results for the same
// text: nesting deeper than the limit refused, a NUL byte refused, invalid
// UTF-8 refused, members in the order of the text, a repeated key reported
// to `on_repeated_key` with its later value at the place of the first.
// Text the fast parser refuses is handed to `parse_json`, so every failure
// carries its message and position and no edge of the number grammar
// (integers beyond 64 bits, exponents beyond a double) is judged twice.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/json_parse.hpp"

namespace corvex {

[[nodiscard]] Result<Json> parse_json_fast(std::string_view text);
[[nodiscard]] Result<Json> parse_json_fast(std::string_view text, const JsonParseOptions& options);

// As `parse_json_fast`, for a reader that keeps only some members of a top
// object: the others are checked under the same rules but never built. The
// result is the whole parse's value less the members not named in `keep`
// (a top value that is not an object is kept whole).
[[nodiscard]] Result<Json> parse_json_kept(std::string_view text, std::span<const std::string_view> keep,
                                           const JsonParseOptions& options = {});

// The text `parse_json_fast(text)->dump()` gives (one line, no white space,
// strings escaped as `dump` escapes them), written straight from the parse
// for a reader that only passes the value on. None where the fast parser
// cannot settle the value alone (text it refuses, "-0", an object with a key
// given twice or with many members, nesting past the limit, a text over
// 1 MiB): the caller then takes `parse_json_fast`, which judges those.
// The text is `text` itself when it already is that dump, else written into
// `scratch`. With `padded`, `kJsonPadding` readable bytes follow the text (a
// string's spare capacity will do), and the parser reads it where it lies.
inline constexpr std::size_t kJsonPadding = 64;

// Appends `s` as a JSON string spelled as `dump` spells valid UTF-8: the two
// escapes that must be, the short forms of the usual controls, \u00XX for
// the other controls, every other byte as it is. `Out` takes push_back(char),
// append(const char*, size) and += of text (a string, or a sink that only
// checks).
template <typename Out>
void append_dumped_string(Out& out, std::string_view s) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
    // Whether none of eight bytes is a control, a quote or a backslash.
    const auto plain_word = [&](const char* p) {
        std::uint64_t w;
        std::memcpy(&w, p, sizeof w);
        const auto zero_in = [&](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        const std::uint64_t control = (w - kOnes * 0x20) & ~w & kHigh;
        return (control | zero_in(w ^ (kOnes * '"')) | zero_in(w ^ (kOnes * '\\'))) == 0;
    };
    out.push_back('"');
    std::size_t run = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Eight bytes at a time while none needs escaping.
        while (i + 8 <= s.size() && plain_word(s.data() + i)) i += 8;
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
            out.append(esc, sizeof esc);
        }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}
[[nodiscard]] std::optional<std::string_view> dump_json_fast(std::string_view text, std::string& scratch,
                                                             bool padded = false);

}  // namespace corvex
