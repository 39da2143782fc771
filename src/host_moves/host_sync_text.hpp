// Small readers shared by host sync's parsers of script output.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.hpp"

namespace corvex::host_sync {

inline constexpr std::string_view kUnreadable = "the worktrees could not be read";

// Lines split at line feeds, one carriage return before each dropped.
inline std::vector<std::string_view> text_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return lines;
}

// The fields between tabs, empty ones kept; at most `max` (the last takes the rest).
inline std::vector<std::string_view> split_tabs(std::string_view line, std::size_t max = SIZE_MAX) {
    std::vector<std::string_view> fields;
    std::size_t start = 0;
    while (fields.size() + 1 < max) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string_view::npos) break;
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
    fields.push_back(line.substr(start));
    return fields;
}

// A decimal unsigned 32-bit number (white space trimmed, "+" allowed).
inline std::optional<std::uint32_t> u32_of(std::string_view field) {
    const auto v = text::parse_u64(text::trim_ascii(field));
    if (!v || *v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// A count column: the number, or 0 for anything else.
inline std::uint32_t count_of(std::string_view field) { return u32_of(field).value_or(0); }

}  // namespace corvex::host_sync
