// The reading rules that the role records and the catalogue share.
//
// Records come in two ways: as JSON text (roles.json) and as a parsed value
// (a command argument). Both are read by the same code over a parsed
// document; what differs is told by `Reader::from_text()`: from text a key
// that an object repeats is refused, an array longer than its record ends in
// "trailing characters", and every error carries the line and column at
// which the reader stopped; from a parsed value errors carry no position.
//
// The error texts follow one pattern ("missing field `id`", "invalid type:
// null, expected a string", "invalid length 1, expected struct Role with 15
// elements", ...); only the expectation texts are fixed by the format.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/json.hpp"

namespace corvex::roles::detail {

// One step from the document's top to a value: an object key or an array index.
struct Step {
    bool is_key = true;
    std::string key;
    std::size_t index = 0;
};
using Path = std::vector<Step>;

Path child(const Path& path, std::string_view key);
Path child(const Path& path, std::size_t index);

// Where in the text a fault is placed.
enum class At {
    Start,          // before the value at `where`
    End,            // just after the value at `where`
    RepeatedKey,    // just after the second `key` of the object at `where`
};

struct Fault {
    std::string message;
    Path where;
    At at = At::End;
    std::string key;
};

template <class T>
using Read = std::expected<T, Fault>;

inline std::unexpected<Fault> fault(std::string message, Path where, At at = At::End, std::string key = {}) {
    return std::unexpected(Fault{std::move(message), std::move(where), at, std::move(key)});
}

// "null", "string \"x\"", "integer `5`", "sequence", "map", ...
std::string describe(const Json& v);

class Reader {
public:
    // Reading a parsed value.
    Reader() = default;
    // Reading text; `repeats` holds (object pointer, key) of every key an
    // object of the text gave twice.
    explicit Reader(const std::set<std::pair<std::string, std::string>>* repeats) : m_repeats(repeats) {}

    bool from_text() const { return m_repeats != nullptr; }
    // Whether the object at `path` gave `key` twice in the text.
    bool repeated(const Path& path, std::string_view key) const;
    // Whether any key of the object at `path` was given twice in the text.
    bool any_repeated(const Path& path) const;

    Read<std::string> text(const Json& v, const Path& path) const;
    Read<std::vector<std::string>> texts(const Json& v, const Path& path) const;
    Read<bool> flag(const Json& v, const Path& path) const;
    Read<std::uint32_t> u32(const Json& v, const Path& path) const;

private:
    const std::set<std::pair<std::string, std::string>>* m_repeats = nullptr;
};

// The fault of an array longer than a record of `fields` fields: from text
// "trailing characters" at the first value too many, from a parsed value
// "invalid length N, expected fewer elements in array".
std::unexpected<Fault> too_long(const Reader& reader, const Json& array, const Path& path, std::size_t fields);

// Reads text with `read`: parses it (with the nesting limit of every outside
// JSON text), notes repeated keys, and turns a fault into a sentence with
// its line and column.
template <class T>
Result<T> read_text(std::string_view text, const std::function<Read<T>(const Json&, const Reader&)>& read);

// Reads a parsed value with `read`; a fault becomes its message alone.
template <class T>
Result<T> read_value(const Json& value, const std::function<Read<T>(const Json&, const Reader&)>& read) {
    Reader reader;
    auto r = read(value, reader);
    if (!r) return fail(r.error().message);
    return std::move(*r);
}

// Implementation details of `read_text`.
Result<Json> parse_noting(std::string_view text, std::set<std::pair<std::string, std::string>>& repeats);
std::string placed(std::string_view text, const Fault& f);

template <class T>
Result<T> read_text(std::string_view text, const std::function<Read<T>(const Json&, const Reader&)>& read) {
    std::set<std::pair<std::string, std::string>> repeats;
    TRY(Json doc, parse_noting(text, repeats));
    Reader reader(&repeats);
    auto r = read(doc, reader);
    if (!r) return fail(placed(text, r.error()));
    return std::move(*r);
}

}  // namespace corvex::roles::detail
