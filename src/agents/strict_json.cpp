/*
 * Thin layer over the base JSON helpers that builds child pointers and parses text while
 * collecting repeated object keys.
 */
#include "agents/strict_json.hpp"

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

namespace corvex::agents {

std::string pointer_child(std::string_view path, std::string_view key) { return json_pointer_child(path, key); }

std::string pointer_child(std::string_view path, std::size_t index) { return json_pointer_child(path, index); }

std::expected<Json, std::string> parse_noting_repeats(std::string_view text, RepeatedKeys& repeated) {
    // Both views are copied into strings for the collection. Nothing here clears `repeated`, so
    // entries from an earlier call stay.
    auto doc = parse_json(text, {.on_repeated_key = [&repeated](std::string_view path, std::string_view key) {
                                     repeated.add(std::string(path), std::string(key));
                                 }});
    if (!doc) return std::unexpected("not valid JSON: " + doc.error().message);
    return std::move(*doc);
}

}  // namespace corvex::agents
