/*
 * Finds the JSON object inside a run's printed output, reads refusals, identifiers and counts out
 * of it, and makes short display text of the rest. Raw output goes through `json_doc` first;
 * `local_error` then looks for a refusal in the object, and `failure_words` joins both steps,
 * falling back to plain lines. Words for display go through `clean`, which drops, trims and cuts
 * in that order. `capture` works apart from these, on one line of plain text. No function keeps
 * state between calls.
 */
#include "companion/cloud_doc.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"

namespace corvex::cloud {

namespace {

constexpr std::size_t kMessageChars = 240;

// Null for a value that is no object as well as for a missing key, so it can be asked of any JSON
// value. The result points into `doc` and is valid no longer than it.
const Json* member(const Json& doc, const char* key) {
    if (!doc.is_object()) return nullptr;
    auto it = doc.find(key);
    return it == doc.end() ? nullptr : &*it;
}

}  // namespace

const Json* at_pointer(const Json& doc, const char* pointer) {
    try {
        // Throws for a malformed pointer, such as one without its leading "/"; the catch below
        // turns that into null.
        const auto ptr = Json::json_pointer(pointer);
        if (!doc.contains(ptr)) return nullptr;
        return &doc.at(ptr);
    } catch (const Json::exception&) {
        return nullptr;
    }
}

std::optional<Json> json_doc(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    // Tried first because an object may span several lines. With the lines `log {x}`, `{"a":1}`
    // and `done`, the text from the first brace does not parse; the walk below then passes over
    // `done` and reads `{"a":1}`.
    if (auto brace = trimmed.find('{'); brace != std::string_view::npos) {
        if (auto doc = parse_json(trimmed.substr(brace)); doc && doc->is_object()) return std::move(*doc);
    }
    std::size_t end = trimmed.size();
    for (;;) {
        // Without the check for 0, `end - 1` would wrap to the largest size and the search would
        // start again from the end of the text.
        std::size_t nl = end == 0 ? std::string_view::npos : trimmed.rfind('\n', end - 1);
        std::size_t from = nl == std::string_view::npos ? 0 : nl + 1;
        std::string_view line = utf8::trim(trimmed.substr(from, end - from));
        if (!line.empty() && line.front() == '{') {
            auto doc = parse_json(line);
            if (doc && doc->is_object()) return std::move(*doc);
            return std::nullopt;
        }
        if (nl == std::string_view::npos) return std::nullopt;
        end = nl;
    }
}

std::optional<Refusal> local_error(const Json& answer) {
    const Json* kind = member(answer, "kind");
    const Json* error = member(answer, "error");
    const bool refused = (kind && kind->is_string() && *kind == "error") || error;
    if (!refused) return std::nullopt;
    std::string code = "internal";
    std::optional<std::string> message;
    if (error) {
        if (const Json* c = member(*error, "code"); c && c->is_string()) code = c->get<std::string>();
        // An object's `message` comes first, then `error` itself when it is a string: {"error":"no
        // login"} gives the code "internal" and the message "no login".
        if (const Json* m = member(*error, "message"); m && m->is_string()) {
            message = m->get<std::string>();
        } else if (error->is_string()) {
            message = error->get<std::string>();
        }
    }
    return Refusal{.code = std::move(code), .message = clean(message.value_or("Corvex could not answer."), kMessageChars)};
}

std::optional<std::string> failure_words(std::string_view first, std::string_view second, std::size_t limit,
                                         std::string_view skip) {
    for (auto text : {first, second}) {
        if (auto doc = json_doc(text)) {
            // The message was already cut to 240 characters, so a larger `limit` does not lengthen
            // it.
            if (auto refusal = local_error(*doc)) return clean(refusal->message, limit);
            if (const Json* m = member(*doc, "message"); m && m->is_string()) {
                std::string said = clean(m->get_ref<const std::string&>(), limit);
                if (!said.empty()) return said;
            }
            // A JSON object without usable words ends the search here: the second output is not
            // looked at.
            return std::string(kUnreadableError);
        }
        std::size_t start = 0;
        while (start < text.size()) {
            std::size_t end = text.find('\n', start);
            if (end == std::string_view::npos) end = text.size();
            const std::string_view line = utf8::trim(text.substr(start, end - start));
            start = end + 1;
            // An empty `skip` must be tested for, since every line contains the empty text and all
            // would be passed over.
            if (line.empty() || (!skip.empty() && line.find(skip) != std::string_view::npos)) continue;
            // JSON that did not read whole (pretty-printed, cut off) is no sentence either.
            if (line.starts_with('{')) return std::string(kUnreadableError);
            std::string said = clean(line, limit);
            // A line of nothing but dropped characters cleans to nothing, and the next line gets
            // its turn.
            if (!said.empty()) return said;
        }
    }
    return std::nullopt;
}

bool is_local_read(const Json& answer) {
    const Json* contract = member(answer, "contract");
    return contract && contract->is_string() && *contract == "local-read/1";
}

std::string clean(std::string_view text, std::size_t limit) {
    // Most labels are short printable ASCII with nothing to trim, drop or
    // cut: those are kept as they are, without decoding them.
    const auto printable = [](char c) { return c >= 0x20 && c <= 0x7e; };
    // Bytes may be compared with a limit in characters here because the shortcut is taken only
    // when every byte is printable ASCII.
    if (text.size() <= limit && (text.empty() || (text.front() != ' ' && text.back() != ' ')) &&
        std::all_of(text.begin(), text.end(), printable)) {
        return std::string(text);
    }
    // The loops below end at the first character they cannot read, so the text is made valid UTF-8
    // beforehand.
    const std::string valid = utf8::lossy(text);
    std::string kept;
    kept.reserve(valid.size());
    std::size_t pos = 0;
    while (auto c = utf8::next(valid, pos)) {
        if (!utf8::is_control(*c) && !utf8::turns_text(*c)) utf8::append(kept, *c);
    }
    // Trimmed after the dropping, because a removed control character can leave a space at the
    // edge, and before the cut, so that outer spaces do not use up the limit.
    std::string_view trimmed = utf8::trim(kept);
    std::string out;
    std::size_t count = 0;
    pos = 0;
    while (count < limit) {
        auto c = utf8::next(trimmed, pos);
        if (!c) break;
        utf8::append(out, *c);
        ++count;
    }
    return out;
}

std::optional<std::string> ident(const Json* value) {
    // Takes null so that the result of a member lookup can be handed over unchecked.
    if (!value || !value->is_string()) return std::nullopt;
    std::string cleaned = clean(value->get_ref<const std::string&>(), 120);
    if (cleaned.empty()) return std::nullopt;
    return cleaned;
}

std::optional<std::uint64_t> count_of(const Json& value) {
    // Asked before the signed case: the library calls unsigned numbers integers too, and one above
    // the signed maximum would not survive `get<std::int64_t>`.
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    if (value.is_number_integer()) {
        const auto v = value.get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    }
    if (!value.is_number_float()) return std::nullopt;
    const double d = value.get<double>();
    // Written as a negation so that NaN is refused as well. The sign is tested before rounding:
    // -0.4 gives none, not 0.
    if (!(d >= 0)) return std::nullopt;
    const double rounded = std::round(d);
    // 2^64 is the first value a u64 cannot hold.
    if (rounded >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

std::optional<std::uint64_t> decimal(std::string_view text, bool plus) {
    if (plus && !text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before it can happen. After 1844674407370955161, a digit 5 passes and
        // gives the largest value; for a digit 6 the bound falls to 1844674407370955160 and the
        // answer is none.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

bool https_url_ok(std::string_view text) {
    if (text.size() < 9 || text.size() > 2048 || !text.starts_with("https://")) return false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto c = utf8::next(text, pos);
        if (!c || utf8::is_space(*c)) return false;
    }
    return true;
}

namespace {

// An unsigned decimal number with an optional leading "+".
std::optional<std::uint64_t> capture_count(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t n = 0;
    // `from_chars` takes no "+", hence the removal above, and stops quietly at the first other
    // character. Comparing `end` with the end of the text is what refuses "12a"; a number too
    // large is reported in `ec`.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::optional<std::uint64_t> count_before(std::string_view piece, std::string_view word) {
    if (!piece.ends_with(word)) return std::nullopt;
    return capture_count(utf8::trim(piece.substr(0, piece.size() - word.size())));
}

// Calls `f` with each trimmed piece between commas, empty ones included; an empty text gives one
// empty piece.
template <class F>
void each_comma_piece(std::string_view text, F&& f) {
    std::size_t from = 0;
    while (from <= text.size()) {
        std::size_t end = text.find(',', from);
        if (end == std::string_view::npos) end = text.size();
        f(utf8::trim(text.substr(from, end - from)));
        from = end + 1;
    }
}

}  // namespace

Json capture(std::string_view line) {
    // The label must have no space because ": " also follows "rejected". "gate: 12 considered"
    // loses "gate: ", while "12 considered, 3 captured, rejected: dup 1" stays whole.
    if (auto colon = line.find(": "); colon != std::string_view::npos &&
                                      line.substr(0, colon).find(' ') == std::string_view::npos) {
        line.remove_prefix(colon + 2);
    }
    std::string_view head = line;
    std::string_view rejected_text;
    if (auto cut = line.find(", rejected: "); cut != std::string_view::npos) {
        head = line.substr(0, cut);
        // 12 is the length of ", rejected: ". It is cut off before the split at commas, since the
        // list of reasons uses commas too.
        rejected_text = line.substr(cut + 12);
    }
    std::optional<std::uint64_t> considered;
    std::optional<std::uint64_t> captured;
    each_comma_piece(head, [&](std::string_view piece) {
        if (piece.ends_with(" considered")) considered = count_before(piece, " considered");
        else if (piece.ends_with(" captured")) captured = count_before(piece, " captured");
    });
    // Both counts are required; the rejected part is not, and without it `rejected` is an empty
    // object.
    if (!considered || !captured) return nullptr;
    Json rejected = Json::object();
    if (!rejected_text.empty()) {
        each_comma_piece(rejected_text, [&](std::string_view entry) {
            // Split at the last space, since a reason may hold spaces itself: "too short 4" gives
            // "too short" and 4.
            const auto space = entry.rfind(' ');
            if (space == std::string_view::npos) return;
            auto n = capture_count(entry.substr(space + 1));
            std::string_view reason = utf8::trim(entry.substr(0, space));
            if (!n) return;
            // A reason named twice keeps its last count; the counts are not added up.
            rejected[std::string(reason)] = *n;
        });
    }
    Json out = Json::object();
    out["considered"] = *considered;
    out["captured"] = *captured;
    out["rejected"] = std::move(rejected);
    return out;
}

}  // namespace corvex::cloud
