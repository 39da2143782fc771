/*
 * Reads facts out of loosely shaped JSON and builds anchor and note records from them. The readers
 * go through one lookup that yields null for a non-object or a missing key, so they can be given
 * any value and fall through to the next key or to nothing. The record builders layer those
 * readers: a reference string is parsed first, explicit keys then override its parts, and defaults
 * fill what is left. A finished record carries its full set of keys, with null where a fact is
 * absent.
 */
#include "docs/fields.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "platform/platform.hpp"

namespace corvex::docs {
namespace {

const Json* field_of(const Json& value, const char* key) {
    if (!value.is_object()) return nullptr;
    auto it = value.find(key);
    return it == value.end() ? nullptr : &*it;
}

// The trimmed text of the first key holding a non-blank string (numbers do
// not count here).
std::optional<std::string> string_field(const Json& value, Keys keys) {
    // Unlike in `text_of`, a number is passed over and the next key tried, so a numeric `state` or
    // `role` can't become a word.
    for (const char* key : keys) {
        const Json* v = field_of(value, key);
        if (!v || !v->is_string()) continue;
        const std::string_view t = utf8::trim(v->get_ref<const std::string&>());
        if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
}

Json or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

std::optional<std::string> text_of(const Json& value, Keys keys) {
    for (const char* key : keys) {
        const Json* v = field_of(value, key);
        if (!v) continue;
        if (v->is_string()) {
            const std::string_view t = utf8::trim(v->get_ref<const std::string&>());
            if (!t.empty()) return std::string(t);
        } else if (v->is_number()) {
            // A number wins as soon as its key is reached, so an `id` of 7 reads as "7"; a blank
            // string lets the search go on.
            return v->dump();
        }
    }
    return std::nullopt;
}

std::optional<std::uint64_t> num(const Json& value, Keys keys) {
    for (const char* key : keys) {
        const Json* v = field_of(value, key);
        if (!v) continue;
        if (v->is_number_unsigned()) return v->get<std::uint64_t>();
        // A negative or fractional number doesn't end the search: with `line` -1 and `start_line`
        // 12 the result is 12.
        if (v->is_number_integer() && v->get<std::int64_t>() >= 0) return v->get<std::uint64_t>();
    }
    return std::nullopt;
}

const Json* array_at(const Json& value, const char* key) {
    const Json* v = field_of(value, key);
    return v && v->is_array() ? v : nullptr;
}

std::vector<Json> list(const Json& value, const char* key) {
    const Json* v = array_at(value, key);
    if (!v) return {};
    return std::vector<Json>(v->begin(), v->end());
}

std::string cut(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut steps back to the
    // character's first byte. "abcé" is 5 bytes; with `max` 4 the cut falls inside "é" and moves
    // to 3, giving "abc" and then the marker, which comes on top of `max`.
    std::size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    std::string out(text.substr(0, end));
    out += kCutMarker;
    return out;
}

std::string quoted(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // A single quote can't stand inside single quotes: close, add an escaped one, reopen,
            // so it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

std::uint64_t summary_count(const Json& first, const Json& second, Keys keys, const Json& fallback) {
    if (auto n = num(first, keys)) return *n;
    if (auto n = num(second, keys)) return *n;
    if (fallback.is_number_unsigned()) return fallback.get<std::uint64_t>();
    if (fallback.is_number_integer() && fallback.get<std::int64_t>() >= 0) return fallback.get<std::uint64_t>();
    return 0;
}

Ref parse_ref(std::string_view text) {
    Ref ref{"file", "", std::nullopt};
    std::string_view rest = text;
    if (const std::size_t colon = text.find(':'); colon != std::string_view::npos) {
        const std::string_view prefix = text.substr(0, colon);
        // Only these exact prefixes count as a kind; an unknown one, as in "http:x", stays part of
        // the target with kind `file`.
        for (std::string_view kind : {"dir", "sym", "symbol", "file", "glob"}) {
            if (prefix == kind) {
                ref.kind = std::string(kind);
                rest = text.substr(colon + 1);
                break;
            }
        }
    }
    const std::size_t hash = rest.find('#');
    // A "#" with nothing after it is kept in the target; "sym:src/a.cpp#run" gives kind `sym`,
    // target "src/a.cpp" and fragment "run".
    if (hash != std::string_view::npos && hash + 1 < rest.size()) {
        ref.target = std::string(rest.substr(0, hash));
        ref.fragment = std::string(rest.substr(hash + 1));
    } else {
        ref.target = std::string(rest);
    }
    return ref;
}

std::optional<std::string> anchor_state(const std::optional<std::string>& word) {
    if (!word) return std::nullopt;
    const std::string w = utf8::lower_full(*word);
    // Each word with the state it stands for.
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"fresh", "fresh"},         {"current", "fresh"},     {"ok", "fresh"},       {"noted", "noted"},
        {"covered", "noted"},       {"gone", "gone"},         {"missing", "gone"},   {"deleted", "gone"},
        {"removed", "gone"},        {"to_verify", "to_verify"}, {"stale", "to_verify"}, {"moved", "to_verify"},
        {"changed", "to_verify"},   {"drift", "to_verify"},   {"drifted", "to_verify"},
    };
    for (const auto& [accepted, state] : table) {
        if (w == accepted) return std::string(state);
    }
    return std::nullopt;
}

std::optional<Json> anchor(const Json& item, const std::optional<std::string>& page_state) {
    Ref ref{"file", "", std::nullopt};
    if (item.is_string()) {
        ref = parse_ref(item.get_ref<const std::string&>());
    } else if (auto r = text_of(item, {"ref", "reference", "target"});
               r && r->find(':') != std::string::npos && !r->starts_with("/")) {
        ref = parse_ref(*r);
    }
    // Explicit keys override the parsed parts one by one, so a `path` beside a reference replaces
    // its target but leaves its fragment.
    if (auto path = text_of(item, {"path", "file", "file_path"})) ref.target = *path;
    if (auto kind = text_of(item, {"anchor_kind", "kind", "type"})) ref.kind = utf8::lower_full(*kind);
    if (auto symbol = text_of(item, {"symbol", "sym", "name"})) {
        ref.fragment = *symbol;
    } else if (ref.target.empty() && !ref.fragment) {
        return std::nullopt;
    }
    auto state = anchor_state(string_field(item, {"state", "anchor_state", "status"}));
    // The item's own word comes first, then the page's, then `fresh`; an unknown word counts as
    // none. An item with no state and `noted` true on a `to_verify` page thus ends as `noted`,
    // while on a `gone` page it stays `gone`.
    if (!state) state = page_state;
    if (!state) state = "fresh";
    if (*state == "to_verify") {
        if (const Json* noted = field_of(item, "noted"); noted && noted->is_boolean() && noted->get<bool>()) {
            state = "noted";
        }
    }
    Json a = Json::object();
    a["kind"] = ref.kind;
    a["path"] = ref.target;
    a["symbol"] = or_null(ref.fragment);
    if (auto line = num(item, {"line", "start_line", "line_start"})) {
        a["line"] = *line;
    } else {
        a["line"] = nullptr;
    }
    a["role"] = string_field(item, {"role"}).value_or("derived");
    a["state"] = *state;
    a["section"] = or_null(text_of(item, {"section", "section_id"}));
    return a;
}

std::optional<Json> note(const Json& item, std::uint64_t index) {
    std::optional<std::string> body;
    if (item.is_string()) {
        const std::string_view t = utf8::trim(item.get_ref<const std::string&>());
        if (!t.empty()) body = std::string(t);
    } else {
        body = text_of(item, {"body", "text", "markdown", "content"});
    }
    if (!body || body->empty()) return std::nullopt;
    std::string state = "open";
    if (auto s = text_of(item, {"state", "status"})) {
        // Any other word, known or not, leaves the note open.
        const std::string lowered = utf8::lower_full(*s);
        if (lowered == "resolved" || lowered == "closed" || lowered == "done") state = "resolved";
    }
    Json covers = Json::array();
    if (const Json* list_of = array_at(item, "covers")) {
        for (const Json& c : *list_of) {
            // Only the target is kept, so "file:src/a.cpp#run" covers "src/a.cpp", the form in
            // which a page compares it with anchor paths.
            if (c.is_string()) covers.push_back(parse_ref(c.get_ref<const std::string&>()).target);
        }
    }
    Json n = Json::object();
    n["id"] = text_of(item, {"id", "note_id"}).value_or("n" + std::to_string(index));
    n["body"] = cut(*body, 8000);
    n["state"] = state;
    n["author"] = or_null(text_of(item, {"author", "by", "agent", "origin", "created_by"}));
    n["at"] = or_null(text_of(item, {"created_at", "at", "updated_at", "date", "updated"}));
    n["section"] = or_null(text_of(item, {"section", "section_id"}));
    n["covers"] = std::move(covers);
    // No default here: an absent or unknown word gives null, not `fresh`.
    n["anchor_state"] = or_null(anchor_state(string_field(item, {"anchor_state"})));
    return n;
}

}  // namespace corvex::docs
