#include "base/json_raw.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

namespace corvex::json_raw {

namespace {

bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

void skip_space(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_json_space(text[pos])) ++pos;
}

// Moves `pos` past the string token that starts there (at its quote).
void skip_string(std::string_view text, std::size_t& pos) {
    for (++pos; pos < text.size(); ++pos) {
        if (text[pos] == '\\') {
            ++pos;
        } else if (text[pos] == '"') {
            ++pos;
            return;
        }
    }
}

// Moves `pos` past the value that starts there. The text is well-formed.
void skip_value(std::string_view text, std::size_t& pos) {
    const char first = text[pos];
    if (first == '"') {
        skip_string(text, pos);
        return;
    }
    if (first == '{' || first == '[') {
        int depth = 0;
        while (pos < text.size()) {
            const char c = text[pos];
            if (c == '"') {
                skip_string(text, pos);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') --depth;
            ++pos;
            if (depth == 0) return;
        }
        return;
    }
    // A number or a literal: up to the next delimiter.
    while (pos < text.size() && !is_json_space(text[pos]) && text[pos] != ',' && text[pos] != '}' &&
           text[pos] != ']')
        ++pos;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Checks the string token at `pos` (its quote) and moves past it.
bool check_string(std::string_view text, std::size_t& pos) {
    for (++pos; pos < text.size(); ++pos) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c == '"') {
            ++pos;
            return true;
        }
        if (c < 0x20) return false;
        if (c != '\\') continue;
        if (++pos >= text.size()) return false;
        if (text[pos] == 'u') {
            for (int i = 0; i < 4; ++i) {
                if (++pos >= text.size() || !is_hex(text[pos])) return false;
            }
        } else if (std::string_view("\"\\/bfnrt").find(text[pos]) == std::string_view::npos) {
            return false;
        }
    }
    return false;
}

bool check_digits(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    return pos > start;
}

// Checks the number or literal at `pos` and moves past it.
bool check_scalar(std::string_view text, std::size_t& pos) {
    for (std::string_view literal : {"true", "false", "null"}) {
        if (text.substr(pos, literal.size()) == literal) {
            pos += literal.size();
            return true;
        }
    }
    if (pos < text.size() && text[pos] == '-') ++pos;
    if (pos < text.size() && text[pos] == '0') {
        ++pos;
    } else if (!check_digits(text, pos)) {
        return false;
    }
    if (pos < text.size() && text[pos] == '.' && !check_digits(text, ++pos)) return false;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        if (!check_digits(text, pos)) return false;
    }
    return true;
}

// Whether `text` is one JSON value by the grammar alone: no number is
// converted, so one beyond any range (1E400) is as good as any other. Nesting
// is followed on a heap stack, never by recursion.
bool well_formed(std::string_view text) {
    std::vector<char> open;  // '{' or '[' of each container not closed yet
    std::size_t pos = 0;
    for (;;) {
        // A value is expected here.
        skip_space(text, pos);
        if (pos >= text.size()) return false;
        const char c = text[pos];
        bool value_done = true;
        if (c == '{' || c == '[') {
            ++pos;
            skip_space(text, pos);
            if (pos < text.size() && text[pos] == (c == '{' ? '}' : ']')) {
                ++pos;
            } else {
                open.push_back(c);
                value_done = false;
                if (c == '{') {
                    if (pos >= text.size() || text[pos] != '"' || !check_string(text, pos)) return false;
                    skip_space(text, pos);
                    if (pos >= text.size() || text[pos++] != ':') return false;
                }
            }
        } else if (c == '"') {
            if (!check_string(text, pos)) return false;
        } else if (!check_scalar(text, pos)) {
            return false;
        }
        if (!value_done) continue;
        // After a value: close containers or go on to the next member or element.
        for (;;) {
            skip_space(text, pos);
            if (open.empty()) return pos == text.size();
            if (pos >= text.size()) return false;
            const char close = open.back() == '{' ? '}' : ']';
            if (text[pos] == close) {
                ++pos;
                open.pop_back();
                continue;
            }
            if (text[pos] != ',') return false;
            ++pos;
            if (open.back() == '{') {
                skip_space(text, pos);
                if (pos >= text.size() || text[pos] != '"' || !check_string(text, pos)) return false;
                skip_space(text, pos);
                if (pos >= text.size() || text[pos++] != ':') return false;
            }
            break;
        }
    }
}

std::string compact_well_formed(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == '"') {
            const std::size_t start = pos;
            skip_string(text, pos);
            out.append(text.substr(start, pos - start));
        } else {
            if (!is_json_space(c)) out.push_back(c);
            ++pos;
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> member(std::string_view text, std::string_view key) {
    if (!well_formed(text)) return std::nullopt;
    std::size_t pos = 0;
    skip_space(text, pos);
    if (pos >= text.size() || text[pos] != '{') return std::nullopt;
    ++pos;
    std::optional<std::string_view> found;
    for (;;) {
        skip_space(text, pos);
        if (pos >= text.size() || text[pos] == '}') break;
        const std::size_t key_start = pos;
        skip_string(text, pos);
        const std::string_view key_token = text.substr(key_start, pos - key_start);
        skip_space(text, pos);
        ++pos;  // ':'
        skip_space(text, pos);
        const std::size_t value_start = pos;
        skip_value(text, pos);
        // The grammar check leaves the key's UTF-8 and escapes to the parser,
        // which refuses a broken one without throwing.
        if (auto decoded = parse_json(key_token); decoded && decoded->is_string() &&
                                                  decoded->get_ref<const std::string&>() == key)
            found = text.substr(value_start, pos - value_start);
        skip_space(text, pos);
        if (pos < text.size() && text[pos] == ',') ++pos;
    }
    if (!found) return std::nullopt;
    return compact_well_formed(*found);
}

std::string compact(std::string_view text) {
    if (well_formed(text)) return compact_well_formed(text);
    std::string out(text);
    for (char& c : out) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return out;
}

namespace {

// 'j': the subtype of a written answer's bytes.
constexpr std::uint64_t kWrittenSubtype = 0x6a;

}  // namespace

Json written(std::string_view text) {
    // From byte pointers, so the copy is one block move rather than a
    // conversion per character.
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    return Json::binary(std::vector<std::uint8_t>(bytes, bytes + text.size()), kWrittenSubtype);
}

std::optional<std::string_view> written_text(const Json& value) {
    if (!value.is_binary()) return std::nullopt;
    const auto& bytes = value.get_binary();
    if (!bytes.has_subtype() || bytes.subtype() != kWrittenSubtype) return std::nullopt;
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string answer_text(const Json& value) {
    if (auto text = written_text(value)) return std::string(*text);
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json answer_value(const Json& value) {
    auto text = written_text(value);
    if (!text) return value;
    auto parsed = parse_json(*text);
    return parsed ? std::move(*parsed) : Json(nullptr);
}

}  // namespace corvex::json_raw
