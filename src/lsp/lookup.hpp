// Hover and go-to-definition on a running server: one text for a hover, one
// project location (or the fact that it lies outside) for a definition.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "hostfs/hostfs.hpp"

namespace corvex::lsp {

inline constexpr std::size_t kHoverChars = 20000;

Json position(std::uint32_t line, std::uint32_t character);
// The text of one hover content item, or none.
std::optional<std::string> hover_text_one(const Json& item);
// The hover text of a hover result (null for none).
Json hover_of(const Json& result);
// The target of a definition result: its URI and the start of its range;
// none when the result has no usable location.
struct Target {
    std::string uri;
    std::int64_t line = 0;
    std::int64_t character = 0;
};
std::optional<Target> pick_location(const Json& result);

std::expected<Json, std::string> hover(const hostfs::At& place, const std::string& cwd, const std::string& path,
                                       std::uint32_t line, std::uint32_t character);
std::expected<Json, std::string> definition(const hostfs::At& place, const std::string& cwd, const std::string& path,
                                            std::uint32_t line, std::uint32_t character);

}  // namespace corvex::lsp
