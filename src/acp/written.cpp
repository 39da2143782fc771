#include "acp/written.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include <simdjson.h>

#include "base/utf8.hpp"

namespace corvex::acp {

namespace {

// Far inside the entry point's limit: deeper lines take the general way.
constexpr std::size_t kMaxDepth = 64;
// Objects with more members than this are left to the general way.
constexpr std::size_t kMaxMembers = 32;
// Lines up to this size use the thread's parser; longer ones are rare here.
constexpr std::size_t kMaxLine = 1u << 20;

// simdjson's inline size accessors read through a pointer that g++ cannot
// prove set; the parser has set it by the time any element exists.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"

using simdjson::dom::element;
using simdjson::dom::element_type;
using simdjson::dom::object;

// A string as the JSON writer spells it: the two escapes that must be, the
// short forms of the usual controls, \u00XX for the other controls, every
// other byte as it is (the text is valid UTF-8).
// Whether any of the eight bytes in `w` is a control, a quote or a backslash.
bool needs_escape(std::uint64_t w) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ull;
    constexpr std::uint64_t kHigh = 0x8080808080808080ull;
    auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
    const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
    return below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'));
}

// Takes what a writer writes and keeps none of it: for the checks alone.
struct Discard {
    void push_back(char) {}
    void append(const char*, std::size_t) {}
    Discard& operator+=(std::string_view) { return *this; }
};

template <typename Out>
void put_string(Out& out, std::string_view s) {
    out.push_back('"');
    std::size_t from = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Long runs that need nothing are skipped eight bytes at a time.
        while (i + 8 <= s.size()) {
            std::uint64_t w;
            std::memcpy(&w, s.data() + i, 8);
            if (needs_escape(w)) break;
            i += 8;
        }
        if (i >= s.size()) break;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.data() + from, i - from);
        from = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static constexpr char kHex[] = "0123456789abcdef";
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xf]);
        }
        }
    }
    out.append(s.data() + from, s.size() - from);
    out.push_back('"');
}

class Writer {
public:
    explicit Writer(std::string_view line) : m_line(line) {}

    // Writes `e` compactly; false when it holds what is left to the general
    // way: a repeated key, nesting past the limit, a number that is not a
    // plain integer, or a zero the line may have written as "-0".
    template <typename Out>
    bool put(Out& out, element e, std::size_t depth) {
        switch (e.type()) {
        case element_type::NULL_VALUE: out += "null"; return true;
        case element_type::BOOL: out += e.get_bool().value_unsafe() ? "true" : "false"; return true;
        case element_type::INT64: {
            const std::int64_t v = e.get_int64().value_unsafe();
            if (v == 0 && m_line.find("-0") != std::string_view::npos) return false;
            return put_number(out, v);
        }
        case element_type::UINT64: return put_number(out, e.get_uint64().value_unsafe());
        case element_type::DOUBLE: return false;
        case element_type::STRING: put_string(out, e.get_string().value_unsafe()); return true;
        case element_type::ARRAY: {
            if (depth >= kMaxDepth) return false;
            out.push_back('[');
            bool first = true;
            simdjson::dom::array arr = e.get_array().value_unsafe();
            for (element child : arr) {
                if (!first) out.push_back(',');
                first = false;
                if (!put(out, child, depth + 1)) return false;
            }
            out.push_back(']');
            return true;
        }
        case element_type::OBJECT: {
            if (depth >= kMaxDepth) return false;
            object obj = e.get_object().value_unsafe();
            if (has_repeats(obj)) return false;
            out.push_back('{');
            bool first = true;
            for (simdjson::dom::key_value_pair kv : obj) {
                if (!first) out.push_back(',');
                first = false;
                put_string(out, kv.key);
                out.push_back(':');
                if (!put(out, kv.value, depth + 1)) return false;
            }
            out.push_back('}');
            return true;
        }
        }
        return false;
    }

    // Whether every member of `e`, at any depth, would be written: the checks
    // of `put` without the writing (for the members the envelope leaves out).
    bool fits(element e, std::size_t depth) {
        Discard none;
        return put(none, e, depth);
    }

    // Whether `obj` repeats a key; a large object counts as doing so (it is
    // left to the general way, which looks keys up through an index).
    static bool has_repeats(object obj) {
        if (obj.size() > kMaxMembers) return true;
        std::size_t i = 0;
        for (simdjson::dom::key_value_pair a : obj) {
            std::size_t j = 0;
            for (simdjson::dom::key_value_pair b : obj) {
                if (j++ >= i) break;
                if (a.key == b.key) return true;
            }
            ++i;
        }
        return false;
    }

private:
    template <typename Out, typename N>
    static bool put_number(Out& out, N v) {
        char buf[24];
        auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
        if (ec != std::errc()) return false;
        out.append(buf, static_cast<std::size_t>(end - buf));
        return true;
    }

    std::string_view m_line;
};

// The text member `key` of `obj`; none when absent or not text.
std::optional<std::string_view> text_at(object obj, std::string_view key) {
    element e;
    if (obj.at_key(key).get(e) != simdjson::SUCCESS || e.type() != element_type::STRING) return std::nullopt;
    return e.get_string().value_unsafe();
}

std::optional<object> object_at(object obj, std::string_view key) {
    element e;
    if (obj.at_key(key).get(e) != simdjson::SUCCESS || e.type() != element_type::OBJECT) return std::nullopt;
    return e.get_object().value_unsafe();
}

}  // namespace

std::optional<std::string> written_chunk_envelope(std::string_view line, const EnvelopeHead& head) {
    if (line.size() > kMaxLine || std::memchr(line.data(), '\0', line.size())) return std::nullopt;
    if (!utf8::valid(head.ws_session) || !utf8::valid(head.agent) ||
        (head.agent_session_id && !utf8::valid(*head.agent_session_id)))
        return std::nullopt;
    thread_local simdjson::dom::parser parser;
    element root;
    // simdjson refuses text that is not strict UTF-8; such lines are mended by the general way.
    if (parser.parse(line.data(), line.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
    if (root.type() != element_type::OBJECT) return std::nullopt;
    const object msg = root.get_object().value_unsafe();
    Writer writer(line);
    if (Writer::has_repeats(msg)) return std::nullopt;

    // A notification: no id, or a null one, and this method.
    if (element id; msg.at_key("id").get(id) == simdjson::SUCCESS && id.type() != element_type::NULL_VALUE)
        return std::nullopt;
    if (text_at(msg, "method") != std::string_view("session/update")) return std::nullopt;
    const auto params = object_at(msg, "params");
    if (!params || Writer::has_repeats(*params)) return std::nullopt;
    const auto update = object_at(*params, "update");
    if (!update) return std::nullopt;
    const auto kind = text_at(*update, "sessionUpdate");
    if (!kind || (*kind != "agent_message_chunk" && *kind != "agent_thought_chunk")) return std::nullopt;
    const auto content = object_at(*update, "content");
    if (!content || text_at(*content, "type") != std::string_view("text")) return std::nullopt;
    const auto text = text_at(*content, "text");
    if (!text || text->empty()) return std::nullopt;

    // The members the envelope leaves out are still held to the same limits.
    for (simdjson::dom::key_value_pair kv : msg) {
        if (kv.key == "params") continue;
        if (!writer.fits(kv.value, 1)) return std::nullopt;
    }
    for (simdjson::dom::key_value_pair kv : *params) {
        if (kv.key == "update") continue;
        if (!writer.fits(kv.value, 2)) return std::nullopt;
    }

    std::string out;
    out.reserve(line.size() + text->size() + head.ws_session.size() + head.agent.size() + 128);
    out += "{\"ws_session\":";
    put_string(out, head.ws_session);
    out += ",\"agent_session_id\":";
    if (head.agent_session_id) {
        put_string(out, *head.agent_session_id);
    } else {
        out += "null";
    }
    out += ",\"agent\":";
    put_string(out, head.agent);
    out += ",\"driver\":\"acp\",\"event\":{\"type\":\"message\",\"text\":";
    put_string(out, *text);
    out += *kind == "agent_thought_chunk" ? ",\"thought\":true}" : ",\"thought\":false}";
    out += ",\"raw\":";
    element raw;
    if (params->at_key("update").get(raw) != simdjson::SUCCESS || !writer.put(out, raw, 2)) return std::nullopt;
    out.push_back('}');
    return out;
}

#pragma GCC diagnostic pop

}  // namespace corvex::acp
