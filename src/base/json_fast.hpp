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
[[nodiscard]] std::optional<std::string_view> dump_json_fast(std::string_view text, std::string& scratch,
                                                             bool padded = false);

// Appends `s` as a JSON string the way `dump` spells it: the two escapes
// that must be, the short forms of the usual controls, \u00XX for the other
// controls, every other byte as it is (`s` is valid UTF-8). `Out` needs
// `push_back(char)`, `append(const char*, size_t)` and `+=` of a string view.
template <typename Out>
void append_dumped_string(Out& out, std::string_view s) {
    // Whether any of the eight bytes in `w` is a control, a quote or a backslash.
    const auto needs_escape = [](std::uint64_t w) {
        constexpr std::uint64_t kOnes = 0x0101010101010101ull;
        constexpr std::uint64_t kHigh = 0x8080808080808080ull;
        const auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
        const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
        return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
    };
    out.push_back('"');
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Long runs that need nothing are skipped eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (needs_escape(w)) break;
            i += 8;
        }
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + from, i - from);
        from = i + 1;
        switch (c) {
        case '"': out += std::string_view("\\\""); break;
        case '\\': out += std::string_view("\\\\"); break;
        case '\b': out += std::string_view("\\b"); break;
        case '\f': out += std::string_view("\\f"); break;
        case '\n': out += std::string_view("\\n"); break;
        case '\r': out += std::string_view("\\r"); break;
        case '\t': out += std::string_view("\\t"); break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            const char esc[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
            out.append(esc, sizeof esc);
        }
        }
    }
    out.append(s.data() + from, s.size() - from);
    out.push_back('"');
}

}  // namespace corvex
