/*
 * Gathers the files that a session's tool calls and messages touch, as a list with one entry per
 * path. tool holds the paths of writes and edits under the call's id until result reports how the
 * call ended, while reads are listed at once. result also picks paths out of the result's text,
 * and user takes them from "@" words and quoted text. A path must be a regular file at the moment
 * it is added. finish hands over the list and empties the state for the next round.
 */
#include "media/collector.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "media/kinds.hpp"
#include "platform/platform.hpp"

namespace corvex::media {
namespace {

// The cap counts distinct candidates before the folder and file checks, so eight that fail those
// checks leave no room for a ninth.
constexpr std::size_t kResultCandidates = 8;

bool regular_file(const std::string& path) {
    struct stat st {};
    return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A prefixed tool name is cut after its last "__": "mcp__files__read_file" gives "read_file", and
// "Read" stays as it is.
std::string_view short_name(std::string_view name) {
    const std::size_t at = name.rfind("__");
    return at == std::string_view::npos ? name : name.substr(at + 2);
}

std::string_view drop_verbatim(std::string_view p) {
    if (p.starts_with("\\\\?\\")) p.remove_prefix(4);
    return p;
}

bool drive_path(std::string_view w) {
    return w.size() >= 3 && text::is_ascii_alpha(w[0]) && w[1] == ':' && (w[2] == '/' || w[2] == '\\');
}

// Compares whole parts, split at either slash: "/a/../b" and "/a/.." match, "/a/..b" does not.
bool has_dotdot(std::string_view p) {
    std::size_t start = 0;
    while (start <= p.size()) {
        std::size_t end = p.find_first_of("/\\", start);
        if (end == std::string_view::npos) end = p.size();
        if (p.substr(start, end - start) == "..") return true;
        start = end + 1;
    }
    return false;
}

// The result text of a "tool_result" block, or none when `content` is
// neither a string nor an array: a view of the block's own string, or of
// `joined` where the array's texts are joined.
std::optional<std::string_view> result_text(const Json& block, std::string& joined) {
    auto it = block.find("content");
    if (it == block.end()) return std::nullopt;
    if (it->is_string()) return std::string_view(it->get_ref<const std::string&>());
    if (!it->is_array()) return std::nullopt;
    bool first = true;
    // Elements without a string "text" are skipped, and an array with none gives an empty text,
    // not nullopt. `first` rather than an empty `joined` decides on the newline, so an empty first
    // text still counts as a line.
    for (const auto& el : *it) {
        if (!el.is_object()) continue;
        auto t = el.find("text");
        if (t == el.end() || !t->is_string()) continue;
        if (!first) joined.push_back('\n');
        joined += t->get_ref<const std::string&>();
        first = false;
    }
    return std::string_view(joined);
}

// The white space and punctuation that frame paths in prose.
constexpr std::array<bool, 128> kSeparator = [] {
    std::array<bool, 128> table{};
    // '.', ':' and both slashes are not in the set, so "C:/a.png" stays one word.
    for (unsigned char c : std::string_view("\"'`()<>[]{},;| \t\n\r\v\f")) table[c] = true;
    return table;
}();

// Whether the character at `pos` separates words; `next` is set past it.
// ASCII bytes are judged without decoding.
bool separator_at(std::string_view text, std::size_t pos, std::size_t& next) {
    const unsigned char b = static_cast<unsigned char>(text[pos]);
    if (b < 0x80) {
        next = pos + 1;
        return kSeparator[b];
    }
    next = pos;
    auto c = utf8::next(text, next);
    return c && utf8::is_space(*c);
}

// The first '/' or '\' at or after `from`, found with memchr and each
// answer kept until passed, so that the text is scanned once for each.
class Slashes {
public:
    explicit Slashes(std::string_view text) : m_text(text), m_slash(text.find('/')), m_back(text.find('\\')) {}
    std::size_t from(std::size_t pos) {
        // Positions must not go down from call to call. A character that is absent is stored as
        // npos, which is never below `pos`, so it is not searched for again; npos is also the
        // largest value, so min picks the other slash.
        if (m_slash < pos) m_slash = m_text.find('/', pos);
        if (m_back < pos) m_back = m_text.find('\\', pos);
        return std::min(m_slash, m_back);
    }

private:
    std::string_view m_text;
    std::size_t m_slash;
    std::size_t m_back;
};

}  // namespace

// Returns the words that contain a slash, as views into `text`, which must outlive them. In `saved
// "/tmp/a.png".` the slash at 7 is found first, the quote before it sets the start to 7, the
// closing quote at 17 ends the word, and the search resumes at 18.
std::vector<std::string_view> path_words(std::string_view text) {
    std::vector<std::string_view> out;
    Slashes slashes(text);
    // No separator lies in [start, pos), and `pos` is where the split by
    // characters would stand.
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        const std::size_t slash = slashes.from(pos);
        if (slash == std::string_view::npos) break;
        // The word's start: after the last separator before the slash. ASCII
        // bytes are characters of their own however the text around them is
        // formed, so the bytes back to the first separator or non-ASCII byte
        // can be read backwards; past a non-ASCII byte the stretch is split
        // forwards as the characters come.
        std::size_t back = slash;
        while (back > pos) {
            const unsigned char b = static_cast<unsigned char>(text[back - 1]);
            if (b >= 0x80 || kSeparator[b]) break;
            --back;
        }
        if (back > pos && static_cast<unsigned char>(text[back - 1]) >= 0x80) {
            std::size_t at = pos, next = pos;
            while (at < slash) {
                if (separator_at(text, at, next)) start = next;
                at = next;
            }
        } else if (back > pos) {
            start = back;
        }
        // The word's end: the first separator from the slash on.
        std::size_t end = slash, next = slash;
        while (end < text.size() && !separator_at(text, end, next)) end = next;
        std::string_view word = text.substr(start, end - start);
        // The punctuation of the sentence goes, so "/a/b.png." gives "/a/b.png". These characters
        // are not separators, as they also occur within paths.
        while (!word.empty() && (word.back() == '.' || word.back() == ':' || word.back() == '!' || word.back() == '?'))
            word.remove_suffix(1);
        if (!word.empty()) out.push_back(word);
        pos = start = end < text.size() ? next : end;
    }
    return out;
}

namespace {

std::vector<std::string> split_white(std::string_view text) {
    std::vector<std::string> out;
    std::string word;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t before = pos;
        auto c = utf8::next(text, pos);
        // Text that cannot be decoded ends the split; the words before it are kept, with the one
        // in progress.
        if (!c) break;
        if (utf8::is_space(*c)) {
            if (!word.empty()) out.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(before, pos - before));
        }
    }
    if (!word.empty()) out.push_back(std::move(word));
    return out;
}

}  // namespace

Json to_json(const MediaRef& ref) {
    Json j = Json::object();
    j["path"] = ref.path;
    j["at"] = ref.at;
    j["via"] = ref.via;
    return j;
}

// Compares text and resolves neither links nor "..". The character after the folder must be a
// slash, so "/a/b" holds "/a/b/c.png" but neither "/a/bc.png" nor itself. A folder of "/" is
// stripped to nothing and holds no path.
bool inside(std::string_view folder, std::string_view path) {
    folder = drop_verbatim(folder);
    path = drop_verbatim(path);
    while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
    if (folder.empty() || folder.size() >= path.size() || !path.starts_with(folder)) return false;
    const char next = path[folder.size()];
    return next == '/' || next == '\\';
}

Collector::Collector(std::string session, std::string folder)
    : m_session(std::move(session)), m_folder(std::move(folder)) {}

// A path seen again moves to the end with its new `via` and `at`, so the list follows the latest
// mention.
void Collector::add(std::string path, std::string_view via, std::uint64_t at) {
    std::erase_if(m_refs, [&](const MediaRef& r) { return r.path == path; });
    m_refs.push_back(MediaRef{std::move(path), at, std::string(via)});
}

void Collector::tool(const std::optional<std::string>& id, const std::optional<std::string>& effect,
                     std::string_view name, const std::vector<std::string>& paths, std::uint64_t at) {
    const std::string_view brief = short_name(name);
    const bool written = effect == "written";
    std::vector<std::string> candidates;
    for (const auto& p : paths)
        if (written || kind_of(p)) candidates.push_back(p);
    if (candidates.empty()) return;
    // Whether the call worked is not known yet, so nothing is listed here. Without an id no result
    // could be matched to the paths, and they are dropped.
    if (written || effect == "edited") {
        if (id) m_pending_writes[*id] = std::move(candidates);
        return;
    }
    if (brief != "Read" && brief != "view" && brief != "ctx_read" && brief != "read_file") return;
    for (auto& p : candidates)
        if (inside(m_folder, p) && regular_file(p)) add(p, "read", at);
}

void Collector::result(const Json& block, std::uint64_t at) {
    if (!block.is_object()) return;
    auto err = block.find("is_error");
    const bool is_error = err != block.end() && err->is_boolean() && err->get<bool>();
    auto id = block.find("tool_use_id");
    if (id != block.end() && id->is_string()) {
        auto pending = m_pending_writes.find(id->get_ref<const std::string&>());
        if (pending != m_pending_writes.end()) {
            auto list = std::move(pending->second);
            // The entry goes whatever the outcome, so a failed call's paths are forgotten and a
            // second result with the same id adds no writes.
            m_pending_writes.erase(pending);
            if (!is_error) {
                for (auto& p : list) {
                    if (!regular_file(p)) continue;
                    note(m_session, p);
                    add(p, "written", at);
                }
            }
        }
    }
    if (is_error) return;
    std::string joined;
    auto text = result_text(block, joined);
    if (!text) return;

    std::vector<std::string> counted;
    for (std::string_view word : path_words(*text)) {
        std::string candidate;
        if (word.starts_with("~/")) {
            auto home = platform::home_from(platform::process_env());
            if (!home) continue;
            candidate = *home + "/" + std::string(word.substr(2));
        } else if ((word.starts_with('/') && !word.starts_with("//")) || word.starts_with("\\\\?\\") ||
                   drive_path(word)) {
            candidate = std::string(word);
        } else {
            continue;
        }
        // inside compares text alone, so "/p/../x.png" would pass as lying in "/p"; paths with
        // ".." are dropped first.
        if (!kind_of(candidate) || has_dotdot(candidate)) continue;
        if (std::find(counted.begin(), counted.end(), candidate) != counted.end()) continue;
        counted.push_back(std::move(candidate));
        if (counted.size() == kResultCandidates) break;
    }
    for (auto& c : counted) {
        bool ok = inside(m_folder, c);
        if (!ok) {
            // Outside the folder, the path that canon gives must be known to noted for this
            // session. The list keeps the spelling from the text.
            auto real = canon(c);
            ok = real && noted(m_session, *real);
        }
        if (ok && regular_file(c)) add(c, "result", at);
    }
}

void Collector::user(std::string_view text, std::uint64_t at) {
    std::vector<std::string> candidates;
    for (auto& word : split_white(text)) {
        if (word.starts_with("@/")) {
            candidates.push_back("/" + word.substr(2));
        } else if (word.size() > 1 && word[0] == '@') {
            std::string_view rest = std::string_view(word).substr(1);
            if (drive_path(rest) || rest.starts_with("\\\\?\\")) candidates.emplace_back(rest);
        }
    }
    // Splitting at each quote puts quoted text in the odd pieces: `see "/a b.png" ok` gives `see
    // `, `/a b.png` and ` ok`. This finds paths with spaces, which split_white breaks up. A piece
    // that runs to the end of the text has no closing quote and is not taken.
    std::size_t start = 0;
    std::size_t piece = 0;
    while (start <= text.size()) {
        std::size_t end = text.find('"', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view part = text.substr(start, end - start);
        if (piece % 2 == 1 && end < text.size() && !part.empty() && part.find('\n') == std::string_view::npos &&
            (part.starts_with('/') || (part.starts_with("\\\\?\\") && part.size() > 3) || drive_path(part)))
            candidates.emplace_back(part);
        ++piece;
        start = end + 1;
    }
    for (auto& c : candidates) {
        if (!regular_file(c)) continue;
        note(m_session, c);
        add(c, "attached", at);
    }
}

std::vector<MediaRef> Collector::finish(std::uint64_t dropped) {
    std::vector<MediaRef> out;
    out.reserve(m_refs.size());
    for (auto& r : m_refs) {
        // Comparing before subtracting keeps the unsigned value from wrapping: with `dropped` 3, a
        // ref at 2 goes and one at 5 becomes 2.
        if (r.at < dropped) continue;
        r.at -= dropped;
        out.push_back(std::move(r));
    }
    m_refs.clear();
    m_pending_writes.clear();
    return out;
}

}  // namespace corvex::media
