#include "base/json_fast.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <simdjson.h>

#include "base/json_tape.hpp"

namespace corvex {

namespace {

// Objects with more members than this look repeated keys up through a hash
// index; smaller ones are searched in place.
constexpr std::size_t kIndexFrom = 16;

// Texts up to this size reuse the thread's parser; a longer one gets a
// parser of its own, so a single huge line does not keep its buffers alive.
constexpr std::size_t kKeptParserBytes = 1u << 20;

// Whether `text` may hold the number "-0": the token, not a longer number
// that starts so ("-0.5", "-01" in a date).
bool may_hold_minus_zero(std::string_view text) {
    for (std::size_t at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
        const char next = at + 2 < text.size() ? text[at + 2] : ' ';
        if (!(next >= '0' && next <= '9') && next != '.' && next != 'e' && next != 'E') return true;
    }
    return false;
}

// simdjson's inline size accessors read through a pointer that g++ cannot
// prove set; the parser has set it by the time any element exists.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"

class Converter {
public:
    explicit Converter(const JsonParseOptions& options) : m_options(options) {}

    // False when the nesting is too deep (the only rule checked here).
    bool convert(simdjson::dom::element e, std::size_t depth, const std::string& path, Json& out) {
        using T = simdjson::dom::element_type;
        switch (e.type()) {
        case T::NULL_VALUE: out = nullptr; return true;
        case T::BOOL: out = e.get_bool().value_unsafe(); return true;
        case T::INT64: {
            const std::int64_t v = e.get_int64().value_unsafe();
            // The other parser keeps every integer written without a sign
            // as unsigned, and "-0" as signed; the two zeros look alike here.
            if (v == 0) saw_zero = true;
            if (v >= 0) out = static_cast<std::uint64_t>(v);
            else out = v;
            return true;
        }
        case T::UINT64: out = e.get_uint64().value_unsafe(); return true;
        case T::DOUBLE: out = e.get_double().value_unsafe(); return true;
        case T::STRING: {
            const std::string_view s = e.get_string().value_unsafe();
            out = Json::string_t(s);
            return true;
        }
        case T::ARRAY: {
            if (depth >= m_options.max_depth) return false;
            out = Json::array();
            auto& items = out.get_ref<Json::array_t&>();
            simdjson::dom::array arr = e.get_array().value_unsafe();
            items.reserve(arr.size());
            std::size_t i = 0;
            for (simdjson::dom::element child : arr) {
                items.emplace_back();
                if (!convert(child, depth + 1, watching() ? json_pointer_child(path, i) : m_empty, items.back()))
                    return false;
                ++i;
            }
            return true;
        }
        case T::OBJECT: {
            if (depth >= m_options.max_depth) return false;
            simdjson::dom::object obj = e.get_object().value_unsafe();
            // Built in place: keys are checked for repeats as they come, so
            // the map's own key search is skipped.
            out = Json::object();
            Json::object_t::Container& members = out.get_ref<Json::object_t&>();
            members.reserve(obj.size());
            std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> index;
            for (simdjson::dom::key_value_pair kv : obj) {
                Json value;
                const std::string child = watching() ? json_pointer_child(path, kv.key) : m_empty;
                if (!convert(kv.value, depth + 1, child, value)) return false;
                std::optional<std::size_t> at;
                if (index) {
                    if (auto it = index->find(kv.key); it != index->end()) at = it->second;
                } else {
                    for (std::size_t i = 0; i < members.size(); ++i) {
                        if (members[i].first == kv.key) {
                            at = i;
                            break;
                        }
                    }
                }
                if (at) {
                    if (watching()) repeats.emplace_back(path, kv.key);
                    members[*at].second = std::move(value);
                    continue;
                }
                members.emplace_back(std::string(kv.key), std::move(value));
                if (!index && members.size() > kIndexFrom) {
                    index = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
                    for (std::size_t k = 0; k < members.size(); ++k) index->emplace(members[k].first, k);
                } else if (index) {
                    index->emplace(members.back().first, members.size() - 1);
                }
            }
            return true;
        }
        }
        return true;
    }

    // Whether `e`'s nesting stays within the limit; builds nothing.
    bool within_depth(simdjson::dom::element e, std::size_t depth) const {
        using T = simdjson::dom::element_type;
        if (e.type() == T::ARRAY) {
            if (depth >= m_options.max_depth) return false;
            simdjson::dom::array arr = e.get_array().value_unsafe();
            for (simdjson::dom::element child : arr)
                if (!within_depth(child, depth + 1)) return false;
        } else if (e.type() == T::OBJECT) {
            if (depth >= m_options.max_depth) return false;
            simdjson::dom::object obj = e.get_object().value_unsafe();
            for (simdjson::dom::key_value_pair kv : obj)
                if (!within_depth(kv.value, depth + 1)) return false;
        }
        return true;
    }

    // The top object with only the members named in `keep`, in the text's
    // order; a repeated kept key takes its later value at its first place.
    // The others are checked for depth but never built.
    bool convert_kept(simdjson::dom::object obj, std::span<const std::string_view> keep, Json& out) {
        if (m_options.max_depth == 0) return false;
        out = Json::object();
        auto& target = out.get_ref<Json::object_t&>();
        std::vector<std::string_view> skipped;
        for (simdjson::dom::key_value_pair kv : obj) {
            if (std::find(keep.begin(), keep.end(), kv.key) == keep.end()) {
                if (watching()) {
                    // Repeated keys are reported as the whole parse would.
                    Json scratch;
                    if (!convert(kv.value, 1, json_pointer_child(m_empty, kv.key), scratch)) return false;
                    if (std::find(skipped.begin(), skipped.end(), kv.key) != skipped.end())
                        repeats.emplace_back(m_empty, kv.key);
                    else
                        skipped.push_back(kv.key);
                } else if (!within_depth(kv.value, 1)) {
                    return false;
                }
                continue;
            }
            Json value;
            if (!convert(kv.value, 1, watching() ? json_pointer_child(m_empty, kv.key) : m_empty, value)) return false;
            auto it = std::find_if(target.begin(), target.end(), [&](const auto& m) { return m.first == kv.key; });
            if (it != target.end()) {
                if (watching()) repeats.emplace_back(m_empty, kv.key);
                it->second = std::move(value);
            } else {
                target.Container::emplace_back(std::string(kv.key), std::move(value));
            }
        }
        return true;
    }

    bool saw_zero = false;
    // Held back until the text is known not to be read again by the other
    // parser, which reports them itself.
    std::vector<std::pair<std::string, std::string>> repeats;

    void report_repeats() const {
        for (const auto& [where, key] : repeats) m_options.on_repeated_key(where, key);
    }

private:
    bool watching() const { return static_cast<bool>(m_options.on_repeated_key); }

    const JsonParseOptions& m_options;
    const std::string m_empty;
};

#pragma GCC diagnostic pop

}  // namespace

Result<Json> parse_json_fast(std::string_view text) { return parse_json_fast(text, JsonParseOptions{}); }

namespace {

// The whole parse's value with only the kept members of its top object:
// what `parse_json_kept` gives where simdjson cannot judge the text alone.
Result<Json> parse_whole_then_keep(std::string_view text, std::span<const std::string_view> keep,
                                   const JsonParseOptions& options) {
    auto whole = parse_json(text, options);
    if (!whole || !whole->is_object()) return whole;
    Json out = Json::object();
    auto& target = out.get_ref<Json::object_t&>();
    for (auto& [key, value] : whole->get_ref<Json::object_t&>()) {
        if (std::find(keep.begin(), keep.end(), key) != keep.end())
            target.Container::emplace_back(key, std::move(value));
    }
    return out;
}

}  // namespace

Result<Json> parse_json_kept(std::string_view text, std::span<const std::string_view> keep,
                             const JsonParseOptions& options) {
    // An empty view may carry a null pointer, which simdjson's copy must not get.
    if (text.empty() || text.find('\0') != std::string_view::npos) return parse_whole_then_keep(text, keep, options);
    thread_local simdjson::dom::parser kept;
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::parser* parser = &kept;
    if (text.size() > kKeptParserBytes) parser = &own.emplace();
    simdjson::dom::element root;
    if (parser->parse(text.data(), text.size()).get(root) != simdjson::SUCCESS)
        return parse_whole_then_keep(text, keep, options);
    Json out;
    Converter converter(options);
    const bool fits = root.type() == simdjson::dom::element_type::OBJECT
                          ? converter.convert_kept(root.get_object().value_unsafe(), keep, out)
                          : converter.convert(root, 0, std::string(), out);
    if (!fits) {
        converter.report_repeats();
        return fail(fmt::format("The JSON text is nested deeper than {} levels.", options.max_depth));
    }
    if (converter.saw_zero && may_hold_minus_zero(text)) return parse_whole_then_keep(text, keep, options);
    converter.report_repeats();
    return out;
}

Result<Json> parse_json_fast(std::string_view text, const JsonParseOptions& options) {
    // An empty view may carry a null pointer, which simdjson's copy must not get.
    if (text.empty() || text.find('\0') != std::string_view::npos) return parse_json(text, options);
    thread_local simdjson::dom::parser kept;
    std::optional<simdjson::dom::parser> own;
    simdjson::dom::parser* parser = &kept;
    if (text.size() > kKeptParserBytes) parser = &own.emplace();
    simdjson::dom::element root;
    if (parser->parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return parse_json(text, options);
    Json out;
    Converter converter(options);
    if (!converter.convert(root, 0, std::string(), out)) {
        converter.report_repeats();
        return fail(fmt::format("The JSON text is nested deeper than {} levels.", options.max_depth));
    }
    // Rare enough to be read again where its kind of number is known.
    if (converter.saw_zero && may_hold_minus_zero(text)) return parse_json(text, options);
    converter.report_repeats();
    return out;
}

namespace {

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"

// Writes a parsed value as `dump` writes the value the fast parse builds;
// false where that value is not settled here (see `dump_json_fast`).
class Writer {
public:
    Writer(std::string& out, std::size_t max_depth) : m_out(out), m_max_depth(max_depth) {}

    bool write(simdjson::dom::element e, std::size_t depth) {
        using T = simdjson::dom::element_type;
        switch (e.type()) {
        case T::NULL_VALUE: m_out += "null"; return true;
        case T::BOOL: m_out += e.get_bool().value_unsafe() ? "true" : "false"; return true;
        case T::INT64: {
            const std::int64_t v = e.get_int64().value_unsafe();
            // "0" and "-0" look alike here and are built apart.
            if (v == 0) saw_zero = true;
            number(v);
            return true;
        }
        case T::UINT64: number(e.get_uint64().value_unsafe()); return true;
        case T::DOUBLE: m_out += Json(e.get_double().value_unsafe()).dump(); return true;
        case T::STRING: string(e.get_string().value_unsafe()); return true;
        case T::ARRAY: {
            if (depth >= m_max_depth) return false;
            m_out.push_back('[');
            bool first = true;
            simdjson::dom::array arr = e.get_array().value_unsafe();
            for (simdjson::dom::element child : arr) {
                if (!first) m_out.push_back(',');
                first = false;
                if (!write(child, depth + 1)) return false;
            }
            m_out.push_back(']');
            return true;
        }
        case T::OBJECT: {
            if (depth >= m_max_depth) return false;
            simdjson::dom::object obj = e.get_object().value_unsafe();
            // A repeated key moves its later value to the first place: the
            // built value settles that, and many keys are not searched here.
            if (obj.size() > kIndexFrom) return false;
            std::array<std::string_view, kIndexFrom> keys;
            std::size_t n = 0;
            m_out.push_back('{');
            for (simdjson::dom::key_value_pair kv : obj) {
                if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(n), kv.key) !=
                    keys.begin() + static_cast<std::ptrdiff_t>(n))
                    return false;
                keys[n++] = kv.key;
                if (n > 1) m_out.push_back(',');
                string(kv.key);
                m_out.push_back(':');
                if (!write(kv.value, depth + 1)) return false;
            }
            m_out.push_back('}');
            return true;
        }
        }
        return false;
    }

    bool saw_zero = false;

private:
    template <typename N>
    void number(N v) {
        char buf[24];
        const auto end = fmt::format_to(buf, "{}", v);
        m_out.append(buf, end);
    }

    // Escaped as `dump` escapes valid UTF-8 (which simdjson has checked).
    void string(std::string_view s) { append_dumped_string(m_out, s); }

    std::string& m_out;
    std::size_t m_max_depth;
};

#pragma GCC diagnostic pop

// The length `Writer` would give the parsed document when its strings hold
// no escapes and its numbers are all integers; none for any other value, or
// for one the writer declines. A text without escapes that is exactly this
// long holds no white space, so it is already the value's dump.
//
// Read in one pass off the parser's tape, whose layout simdjson documents:
// a word per token, its kind in the top byte; the root word's payload the
// tape's length; an integer's value in the next word; a string's payload the
// offset of its 32-bit length and bytes in the string buffer. Going value by
// value through the element interface cost as much as the parse.
std::optional<std::size_t> dumped_length(const simdjson::dom::document& doc, std::size_t max_depth,
                                         bool& saw_zero) {
    struct Frame {
        bool object;
        bool expect_key;         // an object's next token is a key or its end
        std::size_t items;       // members or items so far
        std::size_t keys_from;   // its keys' place in `keys`
    };
    thread_local std::vector<Frame> frames;
    // Each open object's keys, as their places in the string buffer.
    thread_local std::vector<const std::uint8_t*> keys;
    frames.clear();
    keys.clear();
    const std::uint64_t* tape = doc.tape.get();
    const std::uint8_t* strings = doc.string_buf.get();
    if (static_cast<char>(tape[0] >> 56) != 'r') return std::nullopt;
    const std::size_t words = tape[0] & simdjson::internal::JSON_VALUE_MASK;
    const auto string_at = [&](std::uint64_t word) { return json_tape::string_at(strings, word); };
    using json_tape::length_at;
    std::size_t n = 0;
    for (std::size_t i = 1; i + 1 < words;) {
        const std::uint64_t word = tape[i];
        const char kind = static_cast<char>(word >> 56);
        if (kind == '}' || kind == ']') {
            keys.resize(frames.back().keys_from);
            frames.pop_back();
            ++i;
            continue;
        }
        if (!frames.empty()) {
            Frame& f = frames.back();
            if (f.object && f.expect_key) {
                if (f.items == kIndexFrom) return std::nullopt;
                const std::uint8_t* key = string_at(word);
                const std::uint32_t len = length_at(key);
                for (std::size_t k = f.keys_from; k < keys.size(); ++k) {
                    if (length_at(keys[k]) == len && std::memcmp(keys[k] + 4, key + 4, len) == 0) return std::nullopt;
                }
                keys.push_back(key);
                n += len + 3 + (f.items ? 1 : 0);
                ++f.items;
                f.expect_key = false;
                ++i;
                continue;
            }
            if (f.object) {
                f.expect_key = true;
            } else {
                n += f.items ? 1 : 0;
                ++f.items;
            }
        }
        switch (kind) {
        case '{':
        case '[':
            if (frames.size() >= max_depth) return std::nullopt;
            frames.push_back({kind == '{', kind == '{', 0, keys.size()});
            n += 2;
            ++i;
            break;
        case '"': n += length_at(string_at(word)) + 2; ++i; break;
        default: {
            const auto scalar = json_tape::scalar(tape, i, saw_zero);
            if (!scalar) return std::nullopt;  // a double, or a kind not known here
            n += scalar->width;
            i += scalar->words;
            break;
        }
        }
    }
    return n;
}

}  // namespace

static_assert(kJsonPadding >= simdjson::SIMDJSON_PADDING);

std::optional<std::string_view> dump_json_fast(std::string_view text, std::string& scratch, bool padded) {
    if (text.empty() || text.find('\0') != std::string_view::npos || text.size() > kKeptParserBytes)
        return std::nullopt;
    thread_local simdjson::dom::parser kept;
    simdjson::dom::element root;
    if (kept.parse(text.data(), text.size(), !padded).get(root) != simdjson::SUCCESS) return std::nullopt;
    // Text as the writer would give it is taken whole.
    if (text.find('\\') == std::string_view::npos) {
        bool saw_zero = false;
        if (dumped_length(kept.doc, JsonParseOptions{}.max_depth, saw_zero) == text.size() &&
            !(saw_zero && may_hold_minus_zero(text)))
            return text;
    }
    scratch.clear();
    scratch.reserve(text.size() + 16);
    Writer writer(scratch, JsonParseOptions{}.max_depth);
    if (!writer.write(root, 0)) return std::nullopt;
    if (writer.saw_zero && may_hold_minus_zero(text)) return std::nullopt;
    return std::string_view(scratch);
}

}  // namespace corvex
