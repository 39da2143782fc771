#include "acp/written.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <vector>

#include <simdjson.h>

#include "base/json_fast.hpp"
#include "base/json_tape.hpp"
#include "acp/updates.hpp"
#include "base/utf8.hpp"

namespace corvex::acp {

namespace {

using namespace std::string_view_literals;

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

// Takes what a writer writes and keeps none of it: for the checks alone.
struct Discard {
    void push_back(char) {}
    void append(const char*, std::size_t) {}
    Discard& operator+=(std::string_view) { return *this; }
};

// A string as the JSON writer spells it.
template <typename Out>
void put_string(Out& out, std::string_view s) {
    append_dumped_string(out, s);
}

// The keys of one object met so far, at most `kMaxMembers`. The slots are
// left unset until filled: clearing them for every object cost more than
// the comparisons.
class SeenKeys {
public:
    SeenKeys() {}  // NOLINT: the slots stay unset on purpose
    // Adds `key`; false when it is there already.
    bool add(std::string_view key) {
        for (std::size_t j = 0; j < m_count; ++j) {
            if (m_sizes[j] == key.size() &&
                (key.empty() || (m_data[j][0] == key[0] && std::memcmp(m_data[j], key.data(), key.size()) == 0)))
                return false;
        }
        m_data[m_count] = key.data();
        m_sizes[m_count] = key.size();
        ++m_count;
        return true;
    }

private:
    const char* m_data[kMaxMembers];
    std::size_t m_sizes[kMaxMembers];
    std::size_t m_count = 0;
};

class Writer {
public:
    // A line without a backslash holds no escapes, so its strings need none
    // when written (a raw control byte or quote is no JSON).
    explicit Writer(std::string_view line)
        : m_line(line), m_plain(std::memchr(line.data(), '\\', line.size()) == nullptr) {}

    bool plain() const { return m_plain; }

    // A string of the line as the JSON writer spells it.
    template <typename Out>
    void text(Out& out, std::string_view s) const {
        if (!m_plain) {
            put_string(out, s);
            return;
        }
        out.push_back('"');
        out.append(s.data(), s.size());
        out.push_back('"');
    }

    // Writes `e` compactly; false when it holds what is left to the general
    // way: a repeated key, nesting past the limit, a number that is not a
    // plain integer, or a zero the line may have written as "-0".
    template <typename Out>
    bool put(Out& out, element e, std::size_t depth) {
        switch (e.type()) {
        case element_type::NULL_VALUE: out += "null"sv; return true;
        case element_type::BOOL: out += e.get_bool().value_unsafe() ? "true"sv : "false"sv; return true;
        case element_type::INT64: {
            const std::int64_t v = e.get_int64().value_unsafe();
            if (v == 0 && m_line.find("-0") != std::string_view::npos) return false;
            return put_number(out, v);
        }
        case element_type::UINT64: return put_number(out, e.get_uint64().value_unsafe());
        case element_type::DOUBLE: return false;
        case element_type::STRING: text(out, e.get_string().value_unsafe()); return true;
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
            if (obj.size() > kMaxMembers) return false;
            SeenKeys keys;
            bool first = true;
            out.push_back('{');
            for (simdjson::dom::key_value_pair kv : obj) {
                if (!keys.add(kv.key)) return false;
                if (!first) out.push_back(',');
                first = false;
                text(out, kv.key);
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
    bool m_plain;
};

// The compact writing of a whole plain line, measured, and what a text
// chunk's envelope needs of it, found on the way (each key appears once in
// its object: a line that repeats one is not measured).
struct LineLength {
    bool fits = false;             // `put` would write the line: the rest holds
    std::size_t length = 0;        // the compact writing of the whole line
    std::size_t update_start = 0;  // where, in it, the update object starts
    // The top object's last member is "params", an object whose last member
    // is "update", an object.
    bool update_last = false;
    bool has_id = false;  // the top object's "id" is there and not null
    bool content = false;  // the update's "content" is an object
    // The text values of the top object's "method", the update's
    // "sessionUpdate", and its content's "type" and "text".
    std::optional<std::string_view> method, kind, type, text;
};

// The length `Writer::put` gives the parsed line when it holds no escapes,
// with the members above; not `fits` where `put` would decline (a repeated key,
// an object over `kMaxMembers`, nesting past the limit, a number that is not
// a plain integer, a zero in a line that holds "-0"). A line without escapes
// exactly this long holds no white space: it is already its writing, and so
// is each of its values.
// Read off the parser's tape in one pass, as `dumped_length` in
// base/json_fast.cpp does: the element interface cost as much as the parse.
LineLength measure_line(const simdjson::dom::document& doc, std::string_view line) {
    // The objects whose members the envelope reads, and the member a value is.
    enum class Role : std::uint8_t { Other, Message, Params, Update, Content };
    enum class Slot : std::uint8_t { None, Id, Method, Params, Update, Kind, Content, Type, Text };
    struct Frame {
        bool object;
        bool expect_key;        // an object's next token is a key or its end
        Role role;
        Slot slot;              // of the value after the last key
        std::size_t items;      // members or items so far
        std::size_t keys_from;  // its keys' place in `keys`
    };
    // Every way out returns `out`, written in place; it fits only at the end.
    LineLength out;
    std::array<Frame, kMaxDepth> frames;
    std::size_t depth = 0;
    // Each open object's keys, as their places in the string buffer.
    thread_local std::vector<const std::uint8_t*> keys;
    keys.clear();
    const std::uint64_t* tape = doc.tape.get();
    const std::uint8_t* strings = doc.string_buf.get();
    if (static_cast<char>(tape[0] >> 56) != 'r') return out;
    const std::size_t words = tape[0] & simdjson::internal::JSON_VALUE_MASK;
    const auto string_at = [&](std::uint64_t word) { return json_tape::string_at(strings, word); };
    using json_tape::length_at;
    bool saw_zero = false;
    bool params_last = false, update_last = false, params_object = false, update_object = false;
    std::size_t& n = out.length;
    for (std::size_t i = 1; i + 1 < words;) {
        const std::uint64_t word = tape[i];
        const char kind = static_cast<char>(word >> 56);
        if (kind == '}' || kind == ']') {
            keys.resize(frames[--depth].keys_from);
            ++i;
            continue;
        }
        Slot slot = Slot::None;
        if (depth) {
            Frame& f = frames[depth - 1];
            if (f.object && f.expect_key) {
                if (f.items == kMaxMembers) return out;
                const std::uint8_t* key = string_at(word);
                const std::uint32_t len = length_at(key);
                for (std::size_t k = f.keys_from; k < keys.size(); ++k) {
                    if (length_at(keys[k]) == len && std::memcmp(keys[k] + 4, key + 4, len) == 0) return out;
                }
                keys.push_back(key);
                n += len + 3 + (f.items ? 1 : 0);
                ++f.items;
                f.expect_key = false;
                const std::string_view name(reinterpret_cast<const char*>(key + 4), len);
                f.slot = Slot::None;
                switch (f.role) {
                case Role::Message:
                    if (name == "id"sv) f.slot = Slot::Id;
                    if (name == "method"sv) f.slot = Slot::Method;
                    if (name == "params"sv) f.slot = Slot::Params;
                    params_last = f.slot == Slot::Params;
                    break;
                case Role::Params:
                    if (name == "update"sv) f.slot = Slot::Update;
                    update_last = f.slot == Slot::Update;
                    break;
                case Role::Update:
                    if (name == "sessionUpdate"sv) f.slot = Slot::Kind;
                    if (name == "content"sv) f.slot = Slot::Content;
                    break;
                case Role::Content:
                    if (name == "type"sv) f.slot = Slot::Type;
                    if (name == "text"sv) f.slot = Slot::Text;
                    break;
                case Role::Other: break;
                }
                ++i;
                continue;
            }
            if (f.object) {
                f.expect_key = true;
                slot = f.slot;
            } else {
                n += f.items ? 1 : 0;
                ++f.items;
            }
        }
        if (slot == Slot::Id) out.has_id = kind != 'n';
        switch (kind) {
        case '{':
        case '[': {
            if (depth >= kMaxDepth) return out;
            Role role = Role::Other;
            if (kind == '{') {
                if (depth == 0) role = Role::Message;
                if (slot == Slot::Params) role = Role::Params, params_object = true;
                if (slot == Slot::Update) {
                    role = Role::Update;
                    update_object = true;
                    // Each open container's closing brace is counted already.
                    out.update_start = n - depth;
                }
                if (slot == Slot::Content) role = Role::Content, out.content = true;
            }
            frames[depth++] = Frame{kind == '{', kind == '{', role, Slot::None, 0, keys.size()};
            n += 2;
            ++i;
            break;
        }
        case '"': {
            const std::uint8_t* at = string_at(word);
            const std::uint32_t len = length_at(at);
            const std::string_view value(reinterpret_cast<const char*>(at + 4), len);
            if (slot == Slot::Method) out.method = value;
            if (slot == Slot::Kind) out.kind = value;
            if (slot == Slot::Type) out.type = value;
            if (slot == Slot::Text) out.text = value;
            n += len + 2;
            ++i;
            break;
        }
        default: {
            const auto scalar = json_tape::scalar(tape, i, saw_zero);
            if (!scalar) return out;  // a fraction, or a kind not known here
            n += scalar->width;
            i += scalar->words;
            break;
        }
        }
    }
    if (saw_zero && line.find("-0") != std::string_view::npos) return out;
    out.update_last = params_last && params_object && update_last && update_object;
    out.fits = true;
    return out;
}

// Whether two keys are equal, compared here: keys are short, and most
// differ in length or in their first byte.
inline bool same(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return false;
    }
    return true;
}

// The member `key` of `obj`, present or not: the first of that key, as
// `at_key` finds it.
std::optional<element> member_at(object obj, std::string_view key) {
    for (simdjson::dom::key_value_pair kv : obj) {
        if (same(kv.key, key)) return kv.value;
    }
    return std::nullopt;
}

// The text member `key` of `obj`; none when absent or not text.
std::optional<std::string_view> text_at(object obj, std::string_view key) {
    const auto e = member_at(obj, key);
    if (!e || e->type() != element_type::STRING) return std::nullopt;
    return e->get_string().value_unsafe();
}

std::optional<object> object_at(object obj, std::string_view key) {
    const auto e = member_at(obj, key);
    if (!e || e->type() != element_type::OBJECT) return std::nullopt;
    return e->get_object().value_unsafe();
}

void put_text_or_null(std::string& out, const Writer& writer, std::optional<std::string_view> s) {
    if (s) {
        writer.text(out, *s);
    } else {
        out += "null"sv;
    }
}

// Whether `s` is strict UTF-8; names are mostly ASCII.
bool valid_text(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return utf8::valid(s);
    }
    return true;
}

// The envelope's members before its event, written once for the names of
// the lines that follow: a connection's lines share them, the session id
// changing at most once or twice.
class HeadText {
public:
    // The text for `head`; none when a name is not strict UTF-8.
    const std::string* of(const EnvelopeHead& head) {
        const bool has_id = head.agent_session_id != nullptr;
        if (!m_filled || m_ws_session != head.ws_session || m_agent != head.agent || m_has_id != has_id ||
            (has_id && m_id != *head.agent_session_id))
            fill(head);
        return m_valid ? &m_text : nullptr;
    }

private:
    void fill(const EnvelopeHead& head) {
        m_filled = false;
        m_ws_session = head.ws_session;
        m_agent = head.agent;
        m_has_id = head.agent_session_id != nullptr;
        m_id = m_has_id ? *head.agent_session_id : std::string();
        m_valid = valid_text(m_ws_session) && valid_text(m_agent) && valid_text(m_id);
        m_text.clear();
        m_text += "{\"ws_session\":"sv;
        put_string(m_text, m_ws_session);
        m_text += ",\"agent_session_id\":"sv;
        if (m_has_id) {
            put_string(m_text, m_id);
        } else {
            m_text += "null"sv;
        }
        m_text += ",\"agent\":"sv;
        put_string(m_text, m_agent);
        m_text += ",\"driver\":\"acp\",\"event\":"sv;
        m_filled = true;
    }

    bool m_filled = false;
    std::string m_ws_session;
    std::string m_agent;
    bool m_has_id = false;
    std::string m_id;
    bool m_valid = false;
    std::string m_text;
};

// The members of an object under the keys asked for (the first of each,
// as `at_key` finds it), and whether it repeats a key (a large object counts
// as doing so): all in one pass.
template <std::size_t N>
struct Picked {
    std::array<std::optional<element>, N> values;
    bool repeats = false;
};

template <std::size_t N>
Picked<N> pick(object obj, const std::array<std::string_view, N>& wanted) {
    Picked<N> out;
    if (obj.size() > kMaxMembers) {
        out.repeats = true;
        return out;
    }
    SeenKeys keys;
    for (simdjson::dom::key_value_pair kv : obj) {
        if (!keys.add(kv.key)) {
            out.repeats = true;
            return out;
        }
        for (std::size_t i = 0; i < N; ++i) {
            if (!out.values[i] && same(kv.key, wanted[i])) out.values[i] = kv.value;
        }
    }
    return out;
}

// What a tool update teaches the kinds table once its envelope is written.
struct ToolChange {
    std::optional<std::string_view> id;
    std::optional<std::string_view> kind;  // remembered for `id`
    bool ends = false;                     // the call ends: `id` is forgotten
};

// The name the general way gives a tool call: the kind it brings, else the
// one remembered for its id, else "other".
std::string_view tool_name(const ToolChange& change, const ToolKinds& tools) {
    if (change.id && change.kind) return *change.kind;
    if (change.id) {
        if (auto it = tools.find(std::string(*change.id)); it != tools.end()) return it->second;
    }
    return "other";
}

// The "tool_start" event of a tool call announced alone (no end in the same
// update); false when the general way would give more or other events.
bool put_tool_start(std::string& out, object update, const ToolKinds& tools, Writer& writer, ToolChange& change) {
    if (const auto status = text_at(update, "status"); status && (*status == "completed" || *status == "failed"))
        return false;
    change.id = text_at(update, "toolCallId");
    change.kind = text_at(update, "kind");
    out += "{\"type\":\"tool_start\",\"id\":"sv;
    put_text_or_null(out, writer, change.id);
    out += ",\"name\":"sv;
    put_string(out, tool_name(change, tools));
    out += ",\"title\":"sv;
    put_text_or_null(out, writer, text_at(update, "title"));
    out += ",\"input\":"sv;
    if (const auto input = member_at(update, "rawInput")) {
        if (!writer.put(out, *input, 3)) return false;
    } else {
        out += "{}"sv;
    }
    out.push_back('}');
    return true;
}

// The "tool_end" event of a tool call's last update whose output is plain
// text blocks, or its raw output when it has none, and that shows no app
// page; false for any other update (diffs, terminals, resources, pages and
// updates that do not end the call take the general way).
bool put_tool_end(std::string& out, object update, const ToolKinds& tools, Writer& writer, ToolChange& change) {
    const auto status = text_at(update, "status");
    if (!status || (*status != "completed" && *status != "failed")) return false;
    // An app page may be named in these; such updates take the general way.
    if (member_at(update, "_meta")) return false;
    const auto raw_output = member_at(update, "rawOutput");
    if (raw_output && raw_output->type() == element_type::OBJECT &&
        member_at(raw_output->get_object().value_unsafe(), "_meta"))
        return false;

    std::vector<std::string_view> texts;
    if (const auto content = member_at(update, "content")) {
        if (content->type() != element_type::ARRAY) return false;
        const simdjson::dom::array items = content->get_array().value_unsafe();
        for (element item : items) {
            if (item.type() != element_type::OBJECT) return false;
            const object obj = item.get_object().value_unsafe();
            if (text_at(obj, "type") != std::string_view("content")) return false;
            const auto inner = object_at(obj, "content");
            if (!inner || text_at(*inner, "type") != std::string_view("text")) return false;
            if (const auto text = text_at(*inner, "text"); text && !text->empty()) texts.push_back(*text);
        }
    }

    change.id = text_at(update, "toolCallId");
    change.kind = text_at(update, "kind");
    change.ends = true;
    out += "{\"type\":\"tool_end\",\"id\":"sv;
    put_text_or_null(out, writer, change.id);
    out += ",\"name\":"sv;
    put_string(out, tool_name(change, tools));
    out += *status == "completed" ? ",\"ok\":true,\"output\":"sv : ",\"ok\":false,\"output\":"sv;
    if (texts.size() == 1) {
        writer.text(out, texts.front());
    } else if (!texts.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            if (i) joined.push_back('\n');
            joined += texts[i];
        }
        put_string(out, joined);
    } else if (!raw_output || raw_output->type() == element_type::NULL_VALUE) {
        out += "null"sv;
    } else if (raw_output->type() == element_type::STRING) {
        writer.text(out, raw_output->get_string().value_unsafe());
    } else {
        // Any other raw output is given as its compact text.
        std::string dumped;
        if (!writer.put(dumped, *raw_output, 3)) return false;
        put_string(out, dumped);
    }
    out.push_back('}');
    return true;
}

// The "plan" event of a plan whose entries are objects with a text or no
// priority: as the contract writes it back, a priority left out when absent.
// False when an entry would be refused (or is no object).
bool put_plan(std::string& out, object update, const Writer& writer) {
    out += "{\"type\":\"plan\",\"entries\":["sv;
    if (const auto list = member_at(update, "entries"); list && list->type() == element_type::ARRAY) {
        bool first = true;
        const simdjson::dom::array items = list->get_array().value_unsafe();
        for (element item : items) {
            if (item.type() != element_type::OBJECT) return false;
            const object entry = item.get_object().value_unsafe();
            const auto priority = member_at(entry, "priority");
            if (priority && priority->type() != element_type::NULL_VALUE && priority->type() != element_type::STRING)
                return false;
            if (!first) out.push_back(',');
            first = false;
            out += "{\"content\":"sv;
            writer.text(out, text_at(entry, "content").value_or(""));
            out += ",\"status\":"sv;
            writer.text(out, text_at(entry, "status").value_or("pending"));
            if (priority && priority->type() == element_type::STRING) {
                out += ",\"priority\":"sv;
                writer.text(out, priority->get_string().value_unsafe());
            }
            out.push_back('}');
        }
    }
    out += "]}"sv;
    return true;
}

}  // namespace

static_assert(kLinePadding >= simdjson::SIMDJSON_PADDING);

std::optional<std::string> written_update_envelope(std::string_view line, const EnvelopeHead& head, ToolKinds& tools,
                                                   LineRoom room) {
    if (line.empty() || line.size() > kMaxLine || std::memchr(line.data(), '\0', line.size())) return std::nullopt;
    thread_local HeadText heads;
    const std::string* head_text = heads.of(head);
    if (!head_text) return std::nullopt;
    thread_local simdjson::dom::parser parser;
    element root;
    // simdjson refuses text that is not strict UTF-8; such lines are mended by the general way.
    if (parser.parse(line.data(), line.size(), room == LineRoom::Bare).get(root) != simdjson::SUCCESS)
        return std::nullopt;
    if (root.type() != element_type::OBJECT) return std::nullopt;
    const object msg = root.get_object().value_unsafe();
    Writer writer(line);
    const LineLength measured = writer.plain() ? measure_line(parser.doc, line) : LineLength{};
    const bool compact = measured.fits && measured.length == line.size();
    // The commonest line, a compact text chunk, is written from what the
    // measuring found; the general checks below would let it through alike.
    if (compact && measured.update_last && !measured.has_id && measured.method == "session/update"sv &&
        (measured.kind == "agent_message_chunk"sv || measured.kind == "agent_thought_chunk"sv) && measured.content &&
        measured.type == "text"sv && measured.text && !measured.text->empty() && !chunk_refusal(*measured.text)) {
        const std::string_view raw_text = line.substr(measured.update_start, line.size() - 2 - measured.update_start);
        std::string out;
        out.reserve(head_text->size() + measured.text->size() + raw_text.size() + 64);
        out += *head_text;
        out += "{\"type\":\"message\",\"text\":"sv;
        writer.text(out, *measured.text);
        out += measured.kind == "agent_thought_chunk"sv ? ",\"thought\":true}"sv : ",\"thought\":false}"sv;
        out += ",\"raw\":"sv;
        out += raw_text;
        out.push_back('}');
        return out;
    }
    const auto m = pick<3>(msg, {"id", "method", "params"});
    if (m.repeats) return std::nullopt;

    // A notification: no id, or a null one, and this method.
    const auto& [id, method, params_value] = m.values;
    if (id && id->type() != element_type::NULL_VALUE) return std::nullopt;
    if (!method || method->type() != element_type::STRING ||
        method->get_string().value_unsafe() != std::string_view("session/update"))
        return std::nullopt;
    if (!params_value || params_value->type() != element_type::OBJECT) return std::nullopt;
    const object params = params_value->get_object().value_unsafe();
    const auto p = pick<1>(params, {"update"});
    if (p.repeats || !p.values[0] || p.values[0]->type() != element_type::OBJECT) return std::nullopt;
    const element raw = *p.values[0];
    const object update = raw.get_object().value_unsafe();
    const auto kind = text_at(update, "sessionUpdate");
    if (!kind) return std::nullopt;
    const bool chunk = *kind == "agent_message_chunk" || *kind == "agent_thought_chunk";
    if (!chunk && *kind != "tool_call" && *kind != "tool_call_update" && *kind != "plan") return std::nullopt;

    std::optional<std::string_view> text;
    if (chunk) {
        const auto content = object_at(update, "content");
        if (!content || text_at(*content, "type") != std::string_view("text")) return std::nullopt;
        text = text_at(*content, "text");
        if (!text || text->empty()) return std::nullopt;
        // A refusal is said in words, by the general way.
        if (*kind == "agent_message_chunk" && chunk_refusal(*text)) return std::nullopt;
    }

    // A plain line already in its compact form holds the update's text as
    // its writer would give it: ending the line but for the two braces that
    // close "params" and the message, when both are the last members.
    std::optional<std::string_view> raw_text;
    if (compact && measured.update_last)
        raw_text = line.substr(measured.update_start, line.size() - 2 - measured.update_start);
    if (!raw_text) {
        // The members the envelope leaves out are still held to the same limits.
        for (simdjson::dom::key_value_pair kv : msg) {
            if (kv.key == "params") continue;
            if (!writer.fits(kv.value, 1)) return std::nullopt;
        }
        for (simdjson::dom::key_value_pair kv : params) {
            if (kv.key == "update") continue;
            if (!writer.fits(kv.value, 2)) return std::nullopt;
        }
    }

    std::string out;
    out.reserve(2 * line.size() + head_text->size() + 64);
    out += *head_text;
    ToolChange change;
    if (chunk) {
        out += "{\"type\":\"message\",\"text\":"sv;
        writer.text(out, *text);
        out += *kind == "agent_thought_chunk" ? ",\"thought\":true}"sv : ",\"thought\":false}"sv;
    } else if (*kind == "plan") {
        if (!put_plan(out, update, writer)) return std::nullopt;
    } else if (*kind == "tool_call") {
        if (!put_tool_start(out, update, tools, writer, change)) return std::nullopt;
    } else if (!put_tool_end(out, update, tools, writer, change)) {
        return std::nullopt;
    }
    out += ",\"raw\":"sv;
    if (raw_text) {
        out += *raw_text;
    } else if (!writer.put(out, raw, 2)) {
        return std::nullopt;
    }
    out.push_back('}');

    // The kinds table learns what the general way's translation teaches it.
    if (change.ends) {
        if (change.id) tools.erase(std::string(*change.id));
    } else if (change.id && change.kind) {
        tools[std::string(*change.id)] = std::string(*change.kind);
    }
    return out;
}

#pragma GCC diagnostic pop

}  // namespace corvex::acp
