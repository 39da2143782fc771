#include "base/json_parse.hpp"

#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvex {

namespace {

// Objects with more members than this look keys up through a hash index;
// smaller ones are searched in place.
constexpr std::size_t kIndexFrom = 16;

// The library's exception text without its internal id
// ("[json.exception.parse_error.101] ").
std::string library_message(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
        if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

// Builds the document from the parser's events. Members and elements are
// gathered in vectors of their own and moved into their container when it
// closes: the ordered object type copies its members whenever it grows and
// searches its keys one by one, so it is only ever filled once, reserved to
// its final size, with keys already known to be distinct.
class Builder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    explicit Builder(const JsonParseOptions& options) : m_options(options) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }

    bool key(string_t& k) {
        m_stack.back().key = std::move(k);
        return true;
    }

    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        m_error = library_message(ex.what());
        return false;
    }

    Json take_root() { return std::move(m_root); }
    const std::string& error() const { return m_error; }

private:
    struct Frame {
        bool object = false;
        std::vector<Json> elements;
        std::vector<std::pair<std::string, Json>> members;
        std::unique_ptr<std::unordered_map<std::string, std::size_t>> index;
        std::string key;   // the pending key of an object
        std::string path;  // only while repeated keys are watched
    };

    bool watching() const { return static_cast<bool>(m_options.on_repeated_key); }

    // The path of the value about to be placed in the innermost container.
    std::string child_path() const {
        const Frame& top = m_stack.back();
        return top.object ? json_pointer_child(top.path, top.key)
                          : json_pointer_child(top.path, top.elements.size());
    }

    // Where the member under `key` already is, if anywhere.
    std::optional<std::size_t> find_member(Frame& f, const std::string& key) {
        if (f.index) {
            if (auto it = f.index->find(key); it != f.index->end()) return it->second;
            return std::nullopt;
        }
        for (std::size_t i = 0; i < f.members.size(); ++i) {
            if (f.members[i].first == key) return i;
        }
        return std::nullopt;
    }

    bool put(Json v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return true;
        }
        Frame& top = m_stack.back();
        if (!top.object) {
            top.elements.push_back(std::move(v));
            return true;
        }
        if (auto at = find_member(top, top.key)) {
            if (watching()) m_options.on_repeated_key(top.path, top.key);
            top.members[*at].second = std::move(v);
            return true;
        }
        if (!top.index && top.members.size() >= kIndexFrom) {
            top.index = std::make_unique<std::unordered_map<std::string, std::size_t>>();
            for (std::size_t i = 0; i < top.members.size(); ++i) top.index->emplace(top.members[i].first, i);
        }
        if (top.index) top.index->emplace(top.key, top.members.size());
        top.members.emplace_back(std::move(top.key), std::move(v));
        return true;
    }

    bool open(bool object) {
        if (m_stack.size() >= m_options.max_depth) {
            m_error = fmt::format("The JSON text is nested deeper than {} levels.", m_options.max_depth);
            return false;
        }
        Frame f;
        f.object = object;
        if (watching() && !m_stack.empty()) f.path = child_path();
        m_stack.push_back(std::move(f));
        return true;
    }

    bool close() {
        Frame f = std::move(m_stack.back());
        m_stack.pop_back();
        Json value;
        if (f.object) {
            value = Json::object();
            auto& members = value.get_ref<Json::object_t&>();
            members.reserve(f.members.size());
            // Keys are distinct here, so the map's own key search is skipped.
            for (auto& [k, v] : f.members) members.Container::emplace_back(std::move(k), std::move(v));
        } else {
            value = Json::array();
            value.get_ref<Json::array_t&>() = std::move(f.elements);
        }
        return put(std::move(value));
    }

    const JsonParseOptions& m_options;
    Json m_root;
    std::vector<Frame> m_stack;
    std::string m_error;
};

// Follows the parser's events without keeping any value: the nesting, and
// the elements of a top-level array.
class Shape {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    bool null() { return put(); }
    bool boolean(bool) { return put(); }
    bool number_integer(number_integer_t) { return put(); }
    bool number_unsigned(number_unsigned_t) { return put(); }
    bool number_float(number_float_t, const string_t&) { return put(); }
    bool string(string_t&) { return put(); }
    bool binary(binary_t&) { return put(); }
    bool start_object(std::size_t) { return open(false); }
    bool start_array(std::size_t) { return open(true); }
    bool key(string_t&) { return true; }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        m_error = library_message(ex.what());
        return false;
    }

    JsonShape shape() const { return m_shape; }
    const std::string& error() const { return m_error; }

private:
    bool put() {
        if (m_depth == 1 && m_shape.array) ++m_shape.elements;
        return true;
    }
    bool open(bool array) {
        if (m_depth >= kJsonDepthLimit) {
            m_error = fmt::format("The JSON text is nested deeper than {} levels.", kJsonDepthLimit);
            return false;
        }
        put();
        if (m_depth == 0) m_shape.array = array;
        ++m_depth;
        return true;
    }
    bool close() {
        --m_depth;
        return true;
    }

    std::size_t m_depth = 0;
    JsonShape m_shape;
    std::string m_error;
};

}  // namespace

Result<JsonShape> json_shape(std::string_view text) {
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return fail(fmt::format("parse error at byte {}: the text holds a NUL byte", nul + 1));
    }
    Shape shape;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &shape, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        return fail(library_message(e.what()));
    }
    if (!ok) return fail(shape.error().empty() ? std::string("The text is not valid JSON.") : shape.error());
    return shape.shape();
}

Result<Json> parse_json(std::string_view text) { return parse_json(text, JsonParseOptions{}); }

Result<Json> parse_json(std::string_view text, const JsonParseOptions& options) {
    // The library's reader takes a NUL byte for the end of the text and would
    // accept whatever follows it; no JSON text holds one.
    if (auto nul = text.find('\0'); nul != std::string_view::npos) {
        return fail(fmt::format("parse error at byte {}: the text holds a NUL byte", nul + 1));
    }
    Builder builder(options);
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                             /*strict=*/true, /*ignore_comments=*/false);
    } catch (const nlohmann::json::exception& e) {
        // The parser reports through the builder; this only catches what the
        // library throws on its own (for example while decoding a number).
        return fail(library_message(e.what()));
    }
    if (!ok) return fail(builder.error().empty() ? std::string("The text is not valid JSON.") : builder.error());
    return builder.take_root();
}

std::string json_pointer_child(std::string_view path, std::string_view key) {
    std::string out(path);
    out += '/';
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

std::string json_pointer_child(std::string_view path, std::size_t index) {
    return fmt::format("{}/{}", path, index);
}

std::expected<Json, std::string> parse_json_strict(std::string_view text) {
    std::optional<std::string> duplicate;
    auto doc = parse_json(text, {.on_repeated_key = [&duplicate](std::string_view, std::string_view key) {
                                     if (!duplicate) duplicate = std::string(key);
                                 }});
    if (!doc) return std::unexpected(doc.error().message);
    if (duplicate) return std::unexpected(fmt::format("duplicate field `{}`", *duplicate));
    return std::move(*doc);
}

}  // namespace corvex
