// Parsing JSON text while remembering keys that an object repeats.
//
// The JSON library keeps the last of two equal keys without a word; records
// that refuse a repeated field need to know it happened. The parser notes each
// repeat as (path of the object, key), the path written as a JSON pointer
// ("" for the top object, "/event/options/0" for a nested one).
#pragma once

#include <expected>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/json.hpp"

namespace corvex::agents {

class RepeatedKeys {
public:
    void add(std::string object_path, std::string key) { m_seen.emplace(std::move(object_path), std::move(key)); }
    bool has(std::string_view object_path, std::string_view key) const {
        return m_seen.contains(std::pair<std::string, std::string>(object_path, key));
    }
    bool empty() const { return m_seen.empty(); }

private:
    std::set<std::pair<std::string, std::string>> m_seen;
};

// `path` extended by one object key or array index, as a JSON pointer.
std::string pointer_child(std::string_view path, std::string_view key);
std::string pointer_child(std::string_view path, std::size_t index);

// Parses one JSON text. A repeated key keeps its last value in the document and
// is noted in `repeated`. Fails with a description of the syntax error.
[[nodiscard]] std::expected<Json, std::string> parse_noting_repeats(std::string_view text, RepeatedKeys& repeated);

}  // namespace corvex::agents
