#include "agents/strict_json.hpp"

#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace corvex::agents {

std::string pointer_child(std::string_view path, std::string_view key) {
    std::string out(path);
    out += '/';
    for (char c : key) {
        if (c == '~') out += "~0";
        else if (c == '/') out += "~1";
        else out += c;
    }
    return out;
}

std::string pointer_child(std::string_view path, std::size_t index) {
    return fmt::format("{}/{}", path, index);
}

namespace {

// Builds the document like the library's own DOM builder, and notes every key
// that an object already holds when it comes again.
class NotingBuilder {
public:
    using number_integer_t = Json::number_integer_t;
    using number_unsigned_t = Json::number_unsigned_t;
    using number_float_t = Json::number_float_t;
    using string_t = Json::string_t;
    using binary_t = Json::binary_t;

    NotingBuilder(Json& root, RepeatedKeys& repeated) : m_root(root), m_repeated(repeated) {}

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool v) { return put(Json(v)); }
    bool number_integer(number_integer_t v) { return put(Json(v)); }
    bool number_unsigned(number_unsigned_t v) { return put(Json(v)); }
    bool number_float(number_float_t v, const string_t&) { return put(Json(v)); }
    bool string(string_t& v) { return put(Json(std::move(v))); }
    bool binary(binary_t& v) { return put(Json::binary(std::move(v))); }

    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(string_t& k) {
        Frame& top = m_stack.back();
        if (top.value->contains(k)) m_repeated.add(top.path, k);
        top.key = std::move(k);
        return true;
    }

    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
        m_error = fmt::format("not valid JSON at byte {}: {}", position, ex.what());
        return false;
    }

    const std::string& error() const { return m_error; }

private:
    struct Frame {
        Json* value;
        std::string path;
        std::string key;  // the pending key of an object
    };

    // Places `v` where the parser is, answering the slot and its path.
    std::pair<Json*, std::string> place(Json v) {
        if (m_stack.empty()) {
            m_root = std::move(v);
            return {&m_root, ""};
        }
        Frame& top = m_stack.back();
        if (top.value->is_array()) {
            top.value->push_back(std::move(v));
            return {&top.value->back(), pointer_child(top.path, top.value->size() - 1)};
        }
        Json& slot = (*top.value)[top.key];
        slot = std::move(v);
        return {&slot, pointer_child(top.path, top.key)};
    }

    bool put(Json v) {
        place(std::move(v));
        return true;
    }

    bool open(Json container) {
        auto [slot, path] = place(std::move(container));
        m_stack.push_back(Frame{slot, std::move(path), {}});
        return true;
    }

    bool close() {
        m_stack.pop_back();
        return true;
    }

    Json& m_root;
    RepeatedKeys& m_repeated;
    std::vector<Frame> m_stack;
    std::string m_error;
};

}  // namespace

std::expected<Json, std::string> parse_noting_repeats(std::string_view text, RepeatedKeys& repeated) {
    Json root;
    NotingBuilder builder(root, repeated);
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json,
                              /*strict=*/true, /*ignore_comments=*/false);
    if (!ok) return std::unexpected(builder.error().empty() ? std::string("not valid JSON") : builder.error());
    return root;
}

}  // namespace corvex::agents
