// Small ASCII text helpers shared by the parsers of outside programs' output.
// They treat bytes outside ASCII as ordinary characters and never change them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::text {

constexpr bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
constexpr bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `s` without ASCII white space at either end.
constexpr std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// A copy of `s` without ASCII white space at either end.
inline std::string trimmed_ascii(std::string_view s) { return std::string(trim_ascii(s)); }

// `s` with ASCII capitals made small.
inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

// An unsigned decimal number with an optional leading '+', as the standard
// number reading takes it; none for anything else or on overflow.
constexpr std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!is_ascii_digit(c)) return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

// The lines of `s` without their line feeds, and without a carriage return
// at a line's end. Text after the last line feed is a line; a final line feed
// does not start another, so "" gives none and "a\n" gives one.
inline std::vector<std::string_view> lines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const std::size_t nl = s.find('\n');
        std::string_view line = s.substr(0, nl);
        s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

// The lines of `s` as every line feed ends one: "" gives one empty line and
// "a\n" gives "a" and an empty last line. A carriage return is dropped only
// before a line feed, so a last line keeps its own. For readers that count
// what follows the last line feed, unlike `lines`.
inline std::vector<std::string_view> lines_of(std::string_view s) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0; start <= s.size();) {
        const std::size_t nl = s.find('\n', start);
        std::string_view line = s.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return out;
}

// The non-empty pieces of `s` between NUL bytes, as git's -z lists give them.
inline std::vector<std::string> split_nul(std::string_view s) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < s.size()) {
        std::size_t nul = s.find('\0', pos);
        if (nul == std::string_view::npos) nul = s.size();
        if (nul > pos) out.emplace_back(s.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return out;
}

// The text as one double-quoted value of a curl configuration: no line
// break survives, so server-given text cannot add a configuration line.
inline std::string curl_q(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default: out += c;
        }
    }
    out += '"';
    return out;
}

}  // namespace corvex::text
