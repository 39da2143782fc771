/*
 * Matches the text of a tool call against the changes known to Landing and words a warning when
 * they touch the same files. for_tool reads the local status and joins the call's string
 * arguments; mentions splits that text into path-like tokens and plain words. hints_for then walks
 * each project's claims through held, scores a change by its units whose file the text names, and
 * keeps the best three, which note_of puts into sentences. No state is kept between calls, and a
 * status without a snapshot gives no note.
 */
#include "landing/notes.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "landing/overlap.hpp"

namespace corvex::landing_overlap {
namespace {

constexpr std::size_t kLines = 3;

bool separator(char32_t c) {
    switch (c) {
    case '"': case '\'': case '`': case ',': case ';': case '(': case ')':
    case '[': case ']': case '{': case '}': case '<': case '>': case '|':
        return true;
    default:
        return utf8::is_space(c);
    }
}

bool path_char(char c) {
    return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '/' || c == '@' || c == '_';
}

// Trims prose punctuation from both ends, then accepts the token only if it looks like a file name
// with an extension. "**./src/a.cpp:42**" ends as "src/a.cpp"; "README" has no dot and is refused,
// though words_of still takes it as a word.
std::optional<std::string> path_of(std::string_view token) {
    while (!token.empty() && (token.front() == '*' || token.front() == ':' || token.front() == '!')) token.remove_prefix(1);
    while (!token.empty() && (token.back() == '!' || token.back() == '*' || token.back() == '.' || token.back() == ':' ||
                              token.back() == '?'))
        token.remove_suffix(1);
    // Drops a line or column suffix; of a URL this leaves just the scheme, which is refused below.
    token = token.substr(0, token.find(':'));
    if (token.size() >= 2 && token.starts_with("./")) token.remove_prefix(2);
    if (token.empty() || token.size() > 300 || token.starts_with("http")) return std::nullopt;
    const auto dot = token.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view ext = token.substr(dot + 1);
    if (ext.empty() || ext.size() > 6) return std::nullopt;
    if (!std::all_of(ext.begin(), ext.end(), text::is_ascii_alnum)) return std::nullopt;
    // An extension needs a letter, so a number such as "3.14" does not count as a path.
    if (!std::any_of(ext.begin(), ext.end(), text::is_ascii_alpha)) return std::nullopt;
    if (!std::all_of(token.begin(), token.end(), path_char)) return std::nullopt;
    return std::string(token);
}

// Works on the raw token, so a path also yields its pieces: "src/my_file.cpp" gives "src",
// "my_file" and "cpp". Case is kept, and hints_for compares exactly.
void words_of(std::string_view token, std::set<std::string>& out) {
    std::size_t i = 0;
    while (i < token.size()) {
        const auto word_char = [](char c) { return text::is_ascii_alnum(c) || c == '_'; };
        if (!word_char(token[i])) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < token.size() && word_char(token[j])) ++j;
        if (j - i >= 3 && !text::is_ascii_digit(token[i])) out.emplace(token.substr(i, j - i));
        i = j;
    }
}

// The unit's path equals a mentioned path or ends with "/" and one.
bool named(std::string_view path, const std::set<std::string, std::less<>>& paths) {
    if (paths.contains(path)) return true;
    // Steps from slash to slash, so "src/landing/a.cpp" is found by "landing/a.cpp" or "a.cpp",
    // but not by "ding/a.cpp".
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
        if (paths.contains(path.substr(slash + 1))) return true;
    return false;
}

}  // namespace

Mentions mentions(std::string_view text) {
    Mentions out;
    std::size_t pos = 0, start = 0;
    auto take = [&](std::size_t end) {
        if (end > start) {
            const std::string_view token = text.substr(start, end - start);
            if (auto p = path_of(token)) out.paths.insert(std::move(*p));
            words_of(token, out.words);
        }
    };
    while (pos < text.size()) {
        const std::size_t before = pos;
        auto c = utf8::next(text, pos);
        // Forces a step if the decoder did not move, since the loop could not end otherwise. Bytes
        // that do not decode stay in the token, and path_char refuses them.
        if (pos == before) ++pos;
        if (c && separator(*c)) {
            take(before);
            start = pos;
        }
    }
    // The last token has no separator after it, so it is taken here.
    take(text.size());
    return out;
}

Held held(std::span<const landing::Claim> claims) {
    Held out;
    for (const auto& c : claims) {
        out[c.a].insert(c.units.begin(), c.units.end());
        if (c.kind == landing::ClaimKind::Conflict && c.b) out[*c.b].insert(c.units.begin(), c.units.end());
    }
    return out;
}

std::vector<Hint> hints_for(const landing::Snapshot& view, const Mentions& named_in) {
    // Copied into a set with a transparent comparator, so that named can look up string_view
    // pieces without building a string for each.
    const std::set<std::string, std::less<>> paths(named_in.paths.begin(), named_in.paths.end());
    std::vector<Hint> hints;
    // Words alone never make a hint; they only raise the score of units whose file is named.
    if (paths.empty()) return hints;
    for (const auto& p : view.projects) {
        if (p.name.empty()) continue;
        for (const auto& [number, units] : held(p.claims)) {
            Hint h;
            for (const auto& unit : units) {
                if (!named(unit_path(unit), paths)) continue;
                const std::string_view name = unit_name(unit);
                // A unit in a named file earns 4 if its own name is among the words, else 2, plus
                // 1 under a hotspot. One named unit in a hotspot and one other unit of that file
                // give 5 + 2 = 7.
                h.score += !name.empty() && named_in.words.contains(std::string(name)) ? 4 : 2;
                if (std::any_of(p.hotspots.begin(), p.hotspots.end(), [&](const auto& hot) { return hot.covers(unit); }))
                    h.score += 1;
                h.units.push_back(unit_words(unit));
            }
            // Each matched unit adds at least 2, so zero means that none matched.
            if (h.score == 0) continue;
            h.project = p.name;
            h.number = number;
            if (const landing::Entry* e = entry_of(p, number); e && !e->title.empty()) h.title = e->title;
            hints.push_back(std::move(h));
        }
    }
    // The sort is stable, so changes of two projects that tie on score and number keep the order
    // of the projects.
    std::stable_sort(hints.begin(), hints.end(), [](const Hint& x, const Hint& y) {
        if (x.score != y.score) return x.score > y.score;
        return x.number < y.number;
    });
    if (hints.size() > kLines) hints.resize(kLines);
    return hints;
}

std::string note_of(std::span<const Hint> hints) {
    std::string note = "\n\nLanding: open tasks already change this code.\n";
    bool first = true;
    for (const auto& h : hints) {
        if (!first) note += '\n';
        first = false;
        note += "- avoid a parallel edit with task !" + std::to_string(h.number);
        if (h.title) note += " \u201C" + *h.title + "\u201D";
        note += " in " + h.project + ": it changes ";
        for (std::size_t i = 0; i < h.units.size(); ++i) note += (i ? ", " : "") + h.units[i];
    }
    note += "\nLet that task land first, or keep this work off those parts (add new code in new files).";
    return note;
}

std::optional<std::string> for_tool(std::string_view tool, const Json& arguments) {
    // Checked first, so that other tools do not cost a read of the status file.
    if (tool != "cloud_propose_task" && tool != "cloud_start_session" && tool != "cloud_start_on_task")
        return std::nullopt;
    Status status = local_status();
    auto* view = std::get_if<landing::Snapshot>(&status);
    if (!view) return std::nullopt;
    std::string call_text;
    if (arguments.is_object()) {
        for (const auto& [key, value] : arguments.items()) {
            // Only strings at the top level are searched; arrays and nested objects are passed
            // over.
            if (!value.is_string()) continue;
            call_text += value.get_ref<const std::string&>();
            // Keeps the end of one argument from running into the start of the next and forming a
            // false token.
            call_text += '\n';
        }
    }
    const auto hints = hints_for(*view, mentions(call_text));
    if (hints.empty()) return std::nullopt;
    return note_of(hints);
}

}  // namespace corvex::landing_overlap
