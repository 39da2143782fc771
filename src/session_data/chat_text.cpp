/*
 * Condenses transcript text and tool input into short strings for display, and pulls file paths
 * and message bodies out of them. step_note and tool_arg follow the same path: take a bounded
 * piece, mask secrets in it with secret_free, and only then cut to the shown length. file_tool,
 * file_paths and abs work as a chain that tells whether a tool changes files, which ones, and
 * where they lie. unwrap_pasted and incoming strip the tags around embedded text, the latter with
 * the help of peer_body. Nothing is kept between calls.
 */
#include "session_data/chat_text.hpp"

#include <glib.h>

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "forges/pipeline_jobs.hpp"
#include "git/runner.hpp"
#include "platform/home_text.hpp"
#include "platform/platform.hpp"

namespace corvex::session_data {
namespace {

// A line of the form "<" lowercase letters and "-" "/>", trimmed.
bool is_marker(std::string_view line) {
    line = utf8::trim(line);
    // More than 3 characters means that at least one stands between "<" and "/>", so "</>" is no
    // marker. For "<a-b/>", 6 long, the loop below checks the 3 characters "a-b".
    if (line.size() <= 3 || line.front() != '<' || !line.ends_with("/>")) return false;
    for (char c : line.substr(1, line.size() - 3))
        if (!((c >= 'a' && c <= 'z') || c == '-')) return false;
    return true;
}

constexpr std::size_t kNoteLines = 12;
// Counted in characters, like the two limits below, and it must stay larger than both: masking
// needs to see more text than is shown, so that a secret across the final cut is still recognised.
constexpr std::size_t kNoteFirstCut = 2400;
constexpr std::size_t kNoteMax = 600;
constexpr std::size_t kArgMax = 200;
constexpr std::string_view kEllipsis = "…";

// Goes back one whole character at a time, so Unicode spaces are removed too and no character is
// split. Bytes that do not decode end the trimming.
std::string rstrip(std::string s) {
    while (!s.empty()) {
        std::size_t start = s.size() - 1;
        while (start > 0 && !utf8::is_boundary(s, start)) --start;
        std::size_t pos = start;
        auto c = utf8::next(s, pos);
        if (!c || !utf8::is_space(*c)) break;
        s.resize(start);
    }
    return s;
}

bool ends_name(char32_t c) {
    return utf8::is_space(c) || c == '/' || c == '"' || c == '\'' || c == '`' || c == ')' || c == ']' ||
           c == ':' || c == ',';
}

bool alnum(char32_t c) { return g_unichar_isalnum(static_cast<gunichar>(c)); }

// The character that ends just before `at`.
std::optional<char32_t> char_before(std::string_view text, std::size_t at) {
    if (at == 0) return std::nullopt;
    std::size_t start = at - 1;
    while (start > 0 && !utf8::is_boundary(text, start)) --start;
    return utf8::next(text, start);
}

// "/Users/<name>" and "/home/<name>" of other people as "~".
std::string other_homes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t users = text.find("/Users/", at);
        const std::size_t home = text.find("/home/", at);
        // npos is the largest value, so the minimum is the nearer hit, and it is npos only when
        // neither prefix is left.
        const std::size_t hit = std::min(users, home);
        if (hit == std::string_view::npos) break;
        const std::size_t name_start = hit + (hit == users ? 7 : 6);
        std::size_t name_end = name_start;
        while (name_end < text.size()) {
            std::size_t pos = name_end;
            auto c = utf8::next(text, pos);
            if (!c || ends_name(*c)) break;
            name_end = pos;
        }
        out.append(text.substr(at, hit - at));
        auto before = char_before(text, hit);
        // The prefix must start a path of its own: "cd /home/ann/x" becomes "cd ~/x", but
        // "src/home/ann" and "./home/ann" stay, as a letter or a dot stands before the slash. A
        // prefix without a name after it stays too.
        const bool own_word = !before || (!alnum(*before) && *before != '.');
        if (name_end > name_start && own_word)
            out.push_back('~');
        else
            out.append(text.substr(hit, name_end - hit));
        at = name_end;
    }
    out.append(text.substr(at));
    return out;
}

}  // namespace

// An ASCII byte is one character however the bytes around it are formed, so
// only the others are decoded.
std::string_view first_chars(std::string_view text, std::size_t n) {
    // The result is a view into `text`, which must outlive it. Asking for more characters than
    // there are returns the whole text.
    std::size_t pos = 0;
    for (std::size_t i = 0; i < n && pos < text.size(); ++i) {
        if (static_cast<unsigned char>(text[pos]) < 0x80)
            ++pos;
        else
            utf8::next(text, pos);
    }
    return text.substr(0, pos);
}

// Counts the same way as first_chars, so a text whose count is at most n comes back uncut from
// first_chars(text, n). The two must be changed together.
std::size_t char_count(std::string_view text) {
    std::size_t n = 0, pos = 0;
    while (pos < text.size()) {
        if (static_cast<unsigned char>(text[pos]) < 0x80)
            ++pos;
        else
            utf8::next(text, pos);
        ++n;
    }
    return n;
}

// A carriage return is removed only as part of a line end: "a\r\nb" gives "a", while "a\r" with no
// line feed comes back unchanged.
std::string_view first_line(std::string_view text) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string_view::npos) return text;
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string secret_free(std::string_view text) { return pipeline_jobs::redact(git::mask(text)); }

std::string step_note(std::string_view text) {
    const std::string_view trimmed = utf8::trim(text);
    // Only the first kNoteFirstCut characters of the kept lines count, and
    // none is longer than 4 bytes: a long result is not copied whole.
    constexpr std::size_t kKeptBytes = 4 * kNoteFirstCut + 4;
    std::string kept;
    auto keep = [&](std::string_view part) {
        // The inner minimum keeps the unsigned subtraction from going below zero. The byte limit
        // may split a character, but only behind the first 2400, which take at most 9600 of the
        // 9604 bytes, so first_chars below drops the broken piece.
        kept.append(part.substr(0, kKeptBytes - std::min(kKeptBytes, kept.size())));
    };
    std::size_t pos = 0;
    for (std::size_t line = 0; line < kNoteLines && pos <= trimmed.size() && kept.size() < kKeptBytes; ++line) {
        const std::size_t lf = trimmed.find('\n', pos);
        if (line > 0) keep("\n");
        if (lf == std::string_view::npos) {
            keep(trimmed.substr(pos));
            break;
        }
        std::string_view part = trimmed.substr(pos, lf - pos);
        if (part.ends_with('\r')) part.remove_suffix(1);
        keep(part);
        pos = lf + 1;
    }
    const std::string cut(first_chars(kept, kNoteFirstCut));
    // Masking comes before the cut to kNoteMax, so a secret that crosses character 600 is not
    // shown in part.
    std::string note = platform::tilde_in(secret_free(cut));
    note = other_homes(note);
    if (char_count(note) > kNoteMax) return rstrip(std::string(first_chars(note, kNoteMax))) + std::string(kEllipsis);
    // Here the note fits but source text was left out. Fifteen lines of 10 characters are 164
    // bytes; the 12 kept ones make 131, well below 600, and still get the ellipsis. `cut` is
    // compared instead of `note` because masking changes the note's length.
    if (cut.size() < trimmed.size()) return rstrip(std::move(note)) + std::string(kEllipsis);
    return note;
}

std::string tool_arg(const Json& input) {
    static constexpr std::array<std::string_view, 10> kKeys = {"command", "file_path", "path",   "pattern", "query",
                                                               "url",     "description", "prompt", "action",  "to"};
    if (!input.is_object()) return {};
    // The order of kKeys is the order of preference: an input with both "path" and "pattern" shows
    // the path. A key whose value is not a string is passed over, so a later key can still supply
    // the text.
    for (auto key : kKeys) {
        auto it = input.find(key);
        if (it == input.end() || !it->is_string()) continue;
        const std::string_view line = first_line(it->get_ref<const std::string&>());
        // Secrets are hidden on a bounded piece of the line, before the cut,
        // so that no part of one is shown.
        const std::string shown = secret_free(first_chars(line, kNoteFirstCut));
        return std::string(first_chars(shown, kArgMax));
    }
    return {};
}

std::optional<std::string> file_tool(std::string_view name) {
    // Only the part after the last "__" is compared, so "mcp__files__create_file" counts as
    // "create_file". The comparison is exact, including case.
    const std::size_t at = name.rfind("__");
    const std::string_view part = at == std::string_view::npos ? name : name.substr(at + 2);
    if (part == "Write" || part == "ctx_write" || part == "create_file") return "written";
    if (part == "Edit" || part == "MultiEdit" || part == "NotebookEdit" || part == "ctx_edit" || part == "ctx_patch" ||
        part == "str_replace_based_edit_tool")
        return "edited";
    if (part == "Artifact") return "published";
    return std::nullopt;
}

std::vector<std::string> file_paths(const Json& input) {
    std::vector<std::string> out;
    if (!input.is_object()) return out;
    // Returns a pointer into the JSON, valid only while `input` is alive and unchanged. The first
    // of the three keys that holds a string wins, so one object yields at most one path.
    auto first_of = [](const Json& obj) -> const std::string* {
        for (const char* key : {"file_path", "path", "notebook_path"}) {
            auto it = obj.find(key);
            if (it != obj.end() && it->is_string()) return &it->get_ref<const std::string&>();
        }
        return nullptr;
    };
    if (const auto* p = first_of(input)) out.push_back(*p);
    auto ops = input.find("ops");
    if (ops != input.end() && ops->is_array()) {
        for (const auto& op : *ops) {
            if (!op.is_object()) continue;
            const auto* p = first_of(op);
            // A path named at the top and again in "ops" is listed once: top "a" with ops "a" and
            // "b" gives a, b.
            if (p && std::find(out.begin(), out.end(), *p) == out.end()) out.push_back(*p);
        }
    }
    return out;
}

// "." and ".." are not resolved, so "/w/a" and "/w/./a" remain two different paths for a caller
// that compares them. Trailing slashes of the folder are dropped: "/w//" and "a" give "/w/a", and
// "/" gives "/a".
std::string abs(std::string_view cwd, std::string_view path) {
    if (path.starts_with('/')) return std::string(path);
    if (path.starts_with("~/")) {
        auto home = platform::home_from(platform::process_env());
        return home.value_or("") + "/" + std::string(path.substr(2));
    }
    while (cwd.ends_with('/')) cwd.remove_suffix(1);
    return std::string(cwd) + "/" + std::string(path);
}

std::pair<std::string, bool> unwrap_pasted(std::string_view text) {
    static constexpr std::string_view kOpen = "<pasted_content";
    if (text.find(kOpen) == std::string_view::npos) return {std::string(text), false};
    std::string out;
    bool changed = false;
    // `emitted` marks how far the text has been copied out, `scan` where the next search starts.
    // They part when a tag is skipped, so the skipped text is still copied later.
    std::size_t emitted = 0, scan = 0;
    while (true) {
        const std::size_t open = text.find(kOpen, scan);
        if (open == std::string_view::npos) break;
        const std::size_t gt = text.find('>', open);
        if (gt == std::string_view::npos) break;
        const std::string_view attrs = text.substr(open + kOpen.size(), gt - open - kOpen.size());
        std::size_t first = 0;
        auto c = utf8::next(attrs, first);
        // Anything but white space after the name means a longer tag name, such as
        // "<pasted_content_x>", which is left alone.
        if (attrs.empty() || (c && utf8::is_space(*c))) {
            // The closing tag has to repeat the opening tag's attributes exactly. If it is not
            // found the loop stops, and the rest, opening tag included, is copied unchanged.
            const std::string closing = "</pasted_content" + std::string(attrs) + ">";
            const std::size_t close = text.find(closing, gt + 1);
            if (close == std::string_view::npos) break;
            out.append(text.substr(emitted, open - emitted));
            out.append(utf8::trim(text.substr(gt + 1, close - gt - 1)));
            changed = true;
            emitted = scan = close + closing.size();
        } else {
            scan = open + kOpen.size();
        }
    }
    if (!changed) return {std::string(text), false};
    out.append(text.substr(emitted));
    return {std::move(out), true};
}

std::string peer_body(std::string_view body) {
    std::size_t start = 0;
    std::string_view kept = body;
    while (start < body.size()) {
        const std::size_t lf = body.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? body.size() : lf + 1;
        if (is_marker(body.substr(start, end - start))) {
            const std::string_view rest = utf8::trim(body.substr(end));
            // A marker line ends the message only when nothing or this known sentence follows it.
            // Elsewhere it belongs to the body: "Hi\n<a-b/>\nBye" is kept whole, "Hi\n<a-b/>\n"
            // becomes "Hi".
            if (rest.empty() || rest.starts_with("The session that sent this message")) {
                kept = body.substr(0, start);
                break;
            }
        }
        start = end;
    }
    return std::string(utf8::trim(kept));
}

std::optional<std::pair<std::string, std::string>> incoming(std::string_view text) {
    static constexpr std::string_view kTag = "<cross-session-message";
    static constexpr std::string_view kClose = "</cross-session-message>";
    const std::size_t open = text.find(kTag);
    if (open == std::string_view::npos) return std::nullopt;
    const std::size_t gt = text.find('>', open);
    const std::size_t close = text.find(kClose, open);
    // In "<cross-session-message</cross-session-message>" the first ">" belongs to the closing
    // tag, so close < gt. Without that test the length computed at the end would wrap around.
    if (gt == std::string_view::npos || close == std::string_view::npos || close < gt) return std::nullopt;
    const std::string_view tag = text.substr(open, gt - open);
    std::string sender = "another session";
    static constexpr std::string_view kFrom = "from-name=\"";
    if (const std::size_t at = tag.find(kFrom); at != std::string_view::npos) {
        const std::size_t from = at + kFrom.size();
        // If the closing quote is missing, the name runs to the end of the tag. Without the
        // attribute the default sender stays.
        const std::size_t to = tag.find('"', from);
        sender = std::string(tag.substr(from, to == std::string_view::npos ? std::string_view::npos : to - from));
    }
    return std::make_pair(std::move(sender), peer_body(text.substr(gt + 1, close - gt - 1)));
}

}  // namespace corvex::session_data
