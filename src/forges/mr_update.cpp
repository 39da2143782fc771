/*
 * Settles merge conflicts in which both sides changed the same "test" command line of a JSON file,
 * by joining the two command chains. union_test_list walks the text line by line, test_line takes
 * each side's line apart, union_commands joins the values and json_string writes the result back.
 * It is all or nothing: a conflict of any other shape gives none for the whole text. Lines outside
 * conflicts are copied byte for byte.
 */
#include "forges/mr_update.hpp"

#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"

namespace corvex::mr_update {

namespace {

std::string_view bare(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    return line;
}

// Gives at least one piece, the whole text when there is no separator. The pieces are views into
// the argument, which has to outlive them.
std::vector<std::string_view> split_and(std::string_view text) {
    constexpr std::string_view kSep = " && ";
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t at = text.find(kSep);
        if (at == std::string_view::npos) break;
        out.push_back(text.substr(0, at));
        text.remove_prefix(at + kSep.size());
    }
    out.push_back(text);
    return out;
}

bool space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_end(std::string_view s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

}  // namespace

std::optional<TestLine> test_line(std::string_view line) {
    TestLine out;
    if (line.ends_with("\r\n")) out.end = "\r\n";
    else if (line.ends_with('\n')) out.end = "\n";
    // Nothing but a line ending, or nothing at all, is no test line.
    if (line.size() == out.end.size()) return std::nullopt;
    std::string_view body = line.substr(0, line.size() - out.end.size());
    std::size_t i = 0;
    while (i < body.size() && space_or_tab(body[i])) ++i;
    if (i == body.size()) return std::nullopt;
    out.indent = std::string(body.substr(0, i));
    body.remove_prefix(i);
    constexpr std::string_view kKey = "\"test\":";
    // The key has to be written exactly like this; a space before the colon is not accepted.
    if (!body.starts_with(kKey)) return std::nullopt;
    body.remove_prefix(kKey.size());
    while (!body.empty() && body.front() == ' ') body.remove_prefix(1);
    std::string_view value = trim_end(body);
    // The comma is remembered and removed, because the value has to parse as JSON on its own.
    if (value.ends_with(',')) {
        out.comma = true;
        value = trim_end(value.substr(0, value.size() - 1));
    }
    // Parsing also rejects anything else left on the line, such as a closing brace after the
    // string.
    auto parsed = parse_json(value);
    if (!parsed || !parsed->is_string()) return std::nullopt;
    out.value = parsed->get<std::string>();
    return out;
}

std::string union_commands(std::string_view ours, std::string_view theirs) {
    std::vector<std::string_view> list = split_and(ours);
    // The place where the next unknown command of theirs goes: right after the last one matched or
    // inserted. With ours "a && b && c" and theirs "a && x && c", a moves it to 1, x is inserted
    // there, and c is found at 3, giving "a && x && b && c". Ours keeps its order, and a shared
    // command is not added twice.
    std::size_t position = 0;
    for (const std::string_view piece : split_and(theirs)) {
        std::size_t found = list.size();
        for (std::size_t i = 0; i < list.size(); ++i)
            if (list[i] == piece) {
                found = i;
                break;
            }
        if (found < list.size()) {
            position = found + 1;
        } else {
            list.insert(list.begin() + static_cast<std::ptrdiff_t>(position), piece);
            ++position;
        }
    }
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (i) out += " && ";
        out += list[i];
    }
    return out;
}

std::string json_string(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 15];
                } else {
                    out += ch;
                }
        }
    }
    out += '"';
    return out;
}

std::optional<std::string> union_test_list(std::string_view text) {
    enum class State { Outside, Ours, Theirs } state = State::Outside;
    std::string output;
    std::vector<std::string_view> ours, theirs;
    int resolved = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        // The line keeps its line feed, and a last line without one is taken up to the end of the
        // text.
        const std::size_t len = nl == std::string_view::npos ? text.size() : nl + 1;
        const std::string_view line = text.substr(0, len);
        text.remove_prefix(len);
        const std::string_view b = bare(line);
        switch (state) {
            case State::Outside:
                // A separator, closing or base marker without an opening one means the text is not
                // a well-formed conflict, so nothing is guessed.
                if (b.starts_with("<<<<<<<")) state = State::Ours;
                else if (b.starts_with("=======") || b.starts_with(">>>>>>>") || b.starts_with("|||||||"))
                    return std::nullopt;
                else output += line;
                break;
            case State::Ours:
                // A conflict that also shows the common base, marked "|||||||", is refused. Other
                // lines are collected and judged at the closing marker.
                if (b == "=======") state = State::Theirs;
                else if (b.starts_with("|||||||") || b.starts_with("<<<<<<<")) return std::nullopt;
                else ours.push_back(line);
                break;
            case State::Theirs:
                if (b.starts_with(">>>>>>>")) {
                    // More than one line on a side could carry changes to other keys, which a join
                    // of commands cannot settle.
                    if (ours.size() != 1 || theirs.size() != 1) return std::nullopt;
                    const auto mine = test_line(ours[0]);
                    const auto other = test_line(theirs[0]);
                    // Indent and comma have to agree, since one written line replaces both. The
                    // line endings may differ, and ours is used.
                    if (!mine || !other || mine->indent != other->indent || mine->comma != other->comma)
                        return std::nullopt;
                    output += mine->indent;
                    output += "\"test\": ";
                    output += json_string(union_commands(mine->value, other->value));
                    if (mine->comma) output += ',';
                    output += mine->end;
                    ours.clear();
                    theirs.clear();
                    ++resolved;
                    state = State::Outside;
                } else if (b.starts_with("<<<<<<<") || b.starts_with("=======") || b.starts_with("|||||||")) {
                    return std::nullopt;
                } else {
                    theirs.push_back(line);
                }
                break;
        }
    }
    // A conflict still open at the end gives none, and so does a text that had no conflict to
    // settle.
    if (state != State::Outside || resolved == 0) return std::nullopt;
    // A last check on the whole: if the text around the joined lines is not valid JSON, the result
    // is withheld.
    if (!parse_json(output)) return std::nullopt;
    return output;
}

}  // namespace corvex::mr_update
