/*
 * Checks parsed JSON values against the expected types and describes a mismatch as a message plus
 * a path; for text input that path is later turned into a line and column. The parsed value is
 * read without offsets, so `placed` has a `Locator` walk the raw text again along the path. For
 * text, `parse_noting` has to run before the reading, because it fills the set of repeated keys
 * that a `Reader` consults. `child` extends the path on the way down, and `pointer` renders it for
 * lookups in that set.
 */
#include "roles/json_reader.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "base/json_parse.hpp"
#include "command/call.hpp"

namespace corvex::roles::detail {

namespace {

// The result is compared as a string with the object pointers noted by `parse_noting`, so both
// must be written the same way. The empty path gives the empty string.
std::string pointer(const Path& path) {
    std::string out;
    for (const auto& step : path) out = step.is_key ? json_pointer_child(out, step.key) : json_pointer_child(out, step.index);
    return out;
}

// Walks text that is already known to be valid JSON, to find where a value
// or a key stands. Nothing here judges the text.
class Locator {
public:
    explicit Locator(std::string_view text) : m_t(text) {}

    // After each step `pos` stands on the first character of a value, which the next step relies
    // on. A step that is not found gives the end of the text, so a fault still gets a position.
    std::size_t place(const Fault& f) {
        std::size_t pos = 0;
        skip_ws(pos);
        for (const auto& step : f.where) {
            auto inner = step.is_key ? member(pos, step.key) : element(pos, step.index);
            if (!inner) return m_t.size();
            pos = *inner;
        }
        switch (f.at) {
        case At::Start: return pos;
        case At::End: return skip_value(pos);
        case At::RepeatedKey: return second_key(pos, f.key).value_or(m_t.size());
        }
        return pos;
    }

private:
    void skip_ws(std::size_t& pos) const {
        while (pos < m_t.size() && (m_t[pos] == ' ' || m_t[pos] == '\t' || m_t[pos] == '\n' || m_t[pos] == '\r'))
            ++pos;
    }

    // Expects `pos` on the opening quote and returns the offset past the closing one. A backslash
    // takes the following character with it, so an escaped quote does not end the string: `"a\"b"`
    // at offset 0 gives 6.
    std::size_t skip_string(std::size_t pos) const {
        ++pos;  // the opening quote
        while (pos < m_t.size() && m_t[pos] != '"') pos += m_t[pos] == '\\' ? 2 : 1;
        return std::min(pos + 1, m_t.size());
    }

    std::size_t skip_value(std::size_t pos) const {
        if (pos >= m_t.size()) return pos;
        if (m_t[pos] == '"') return skip_string(pos);
        if (m_t[pos] == '{' || m_t[pos] == '[') {
            int depth = 0;
            while (pos < m_t.size()) {
                char c = m_t[pos];
                // Strings are skipped whole, since a bracket inside one, as in `["]"]`, would
                // otherwise upset `depth`.
                if (c == '"') {
                    pos = skip_string(pos);
                    continue;
                }
                if (c == '{' || c == '[') ++depth;
                if (c == '}' || c == ']') {
                    if (--depth == 0) return pos + 1;
                }
                ++pos;
            }
            return pos;
        }
        while (pos < m_t.size() && std::string_view(",]} \t\r\n").find(m_t[pos]) == std::string_view::npos) ++pos;
        return pos;
    }

    std::string key_at(std::size_t start, std::size_t end) const {
        auto parsed = parse_json(m_t.substr(start, end - start));
        return parsed && parsed->is_string() ? parsed->get<std::string>() : std::string();
    }

    // Calls `each(key, key end, value start)` for every member of the object at `pos`.
    template <class F>
    void members(std::size_t pos, F each) const {
        if (pos >= m_t.size() || m_t[pos] != '{') return;
        ++pos;
        for (;;) {
            skip_ws(pos);
            if (pos >= m_t.size() || m_t[pos] != '"') return;
            std::size_t key_end = skip_string(pos);
            std::string key = key_at(pos, key_end);
            pos = key_end;
            skip_ws(pos);
            ++pos;  // the colon
            skip_ws(pos);
            // `pos` has to be on the value here, for the callback as well as for `skip_value`. A
            // callback that returns false ends the walk.
            if (!each(key, key_end, pos)) return;
            pos = skip_value(pos);
            skip_ws(pos);
            if (pos >= m_t.size() || m_t[pos] != ',') return;
            ++pos;
        }
    }

    // The start of the last member named `key`: the one a parsed object keeps.
    std::optional<std::size_t> member(std::size_t pos, const std::string& key) const {
        std::optional<std::size_t> found;
        members(pos, [&](const std::string& k, std::size_t, std::size_t value) {
            if (k == key) found = value;
            return true;
        });
        return found;
    }

    // In `{"a":1,"a":2}` the key `a` gives 10, the offset after the second key's closing quote;
    // the walk stops there.
    std::optional<std::size_t> second_key(std::size_t pos, const std::string& key) const {
        std::optional<std::size_t> found;
        int seen = 0;
        members(pos, [&](const std::string& k, std::size_t key_end, std::size_t) {
            if (k == key && ++seen == 2) found = key_end;
            return !found;
        });
        return found;
    }

    // Values differ in length, so the earlier ones are skipped one by one; an index past the last
    // element gives none.
    std::optional<std::size_t> element(std::size_t pos, std::size_t index) const {
        if (pos >= m_t.size() || m_t[pos] != '[') return std::nullopt;
        ++pos;
        for (std::size_t i = 0;; ++i) {
            skip_ws(pos);
            if (pos >= m_t.size() || m_t[pos] == ']') return std::nullopt;
            if (i == index) return pos;
            pos = skip_value(pos);
            skip_ws(pos);
            if (pos >= m_t.size() || m_t[pos] != ',') return std::nullopt;
            ++pos;
        }
    }

    std::string_view m_t;
};

}  // namespace

// Works on a copy, so the caller can derive the paths of several members from the same parent.
Path child(const Path& path, std::string_view key) {
    Path out = path;
    out.push_back(Step{.is_key = true, .key = std::string(key), .index = 0});
    return out;
}

Path child(const Path& path, std::size_t index) {
    Path out = path;
    out.push_back(Step{.is_key = false, .key = {}, .index = index});
    return out;
}

std::string describe(const Json& v) { return command::describe_json_value(v); }

// False when reading a parsed value, where no repeats were noted.
bool Reader::repeated(const Path& path, std::string_view key) const {
    return m_repeats && m_repeats->contains({pointer(path), std::string(key)});
}

bool Reader::any_repeated(const Path& path) const {
    if (!m_repeats) return false;
    const std::string at = pointer(path);
    return std::any_of(m_repeats->begin(), m_repeats->end(), [&](const auto& r) { return r.first == at; });
}

Read<std::string> Reader::text(const Json& v, const Path& path) const {
    if (v.is_string()) return v.get<std::string>();
    return fault(fmt::format("invalid type: {}, expected a string", describe(v)), path);
}

Read<std::vector<std::string>> Reader::texts(const Json& v, const Path& path) const {
    if (!v.is_array()) return fault(fmt::format("invalid type: {}, expected a sequence", describe(v)), path);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) {
        // The index goes into the path so that a fault points at the bad item itself; the first
        // one ends the reading.
        auto item = text(v[i], child(path, i));
        if (!item) return std::unexpected(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

Read<bool> Reader::flag(const Json& v, const Path& path) const {
    if (v.is_boolean()) return v.get<bool>();
    return fault(fmt::format("invalid type: {}, expected a boolean", describe(v)), path);
}

Read<std::uint32_t> Reader::u32(const Json& v, const Path& path) const {
    // Must come before the signed test, because `is_number_integer` is also true for unsigned
    // numbers. 4294967295 passes and 4294967296 is an invalid value, as is -1 below, while 1.5
    // falls through to the invalid type.
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        if (u <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(u);
        return fault(fmt::format("invalid value: integer `{}`, expected u32", u), path);
    }
    if (v.is_number_integer()) return fault(fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()), path);
    return fault(fmt::format("invalid type: {}, expected u32", describe(v)), path);
}

std::unexpected<Fault> too_long(const Reader& reader, const Json& array, const Path& path, std::size_t fields) {
    // Indexes start at 0, so `fields` is the index of the first surplus value: with five fields
    // and six values the fault stands before element 5.
    if (reader.from_text()) return fault("trailing characters", child(path, fields), At::Start);
    return fault(fmt::format("invalid length {}, expected fewer elements in array", array.size()), path);
}

Result<Json> parse_noting(std::string_view text, std::set<std::pair<std::string, std::string>>& repeats) {
    JsonParseOptions options;
    options.on_repeated_key = [&repeats](std::string_view object, std::string_view key) {
        // Both views are copied because the set outlives the parse; a third use of the same key
        // adds no entry.
        repeats.emplace(std::string(object), std::string(key));
    };
    return parse_json(text, options);
}

std::string placed(std::string_view text, const Fault& f) {
    const std::size_t pos = std::min(Locator(text).place(f), text.size());
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(pos), '\n'));
    const std::size_t line_start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
    const std::size_t column = line_start == std::string_view::npos || line == 1 ? pos : pos - line_start - 1;
    return fmt::format("{} at line {} column {}", f.message, line, column);
}

}  // namespace corvex::roles::detail
