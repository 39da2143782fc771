/*
 * Keeps an index of the notable tool results in each transcript and fetches the full text of one
 * on demand. Scan::advance reads what was appended since the last call and passes whole lines to
 * handle_line, which pairs each result with its earlier call and records a handle and the line's
 * place in the file. handles_at returns those handles, while full_at uses the recorded place to
 * read that single line again. The scans are shared by the whole process, keyed by path, and are
 * advanced under one lock.
 */
#include "session_data/tool_results.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "base/json_fast.hpp"
#include "base/poison_lock.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "remote/transcripts.hpp"
#include "session_data/chat_text.hpp"
#include "session_data/file_io.hpp"
#include "session_data/reader.hpp"
#include "session_data/result_text.hpp"

namespace corvex::tool_results {
namespace {

using session_data::char_count;
using session_data::first_chars;

// Callers hold the lock while a scan advances, so two threads cannot both consume the same
// appended lines.
Poisonable<std::unordered_map<std::string, Scan>>& scans() {
    static Poisonable<std::unordered_map<std::string, Scan>> map;
    return map;
}

bool archive_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Steps back one whole UTF-8 character at a time, so wide spaces go too and no character is cut in
// two.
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

// Tells lines that wrap an archived result from its content, so summary can skip them. A label
// alone is not enough: "Head: read x" is framing, while "Head: 3 commits" is content.
bool framing(std::string_view line) {
    if (line.starts_with("[Original available") || line.starts_with("[Firewalled ")) return true;
    if (line == "--- retrieve full output ---" || line == "--- guidance ---" || line == "--- head ---" ||
        line == "--- tail ---")
        return true;
    for (std::string_view label : {"Full:", "Direct:", "Range:", "Head:", "Search:"}) {
        if (!line.starts_with(label)) continue;
        std::string_view rest = line.substr(label.size());
        std::size_t pos = 0, spaces = 0;
        while (pos < rest.size()) {
            std::size_t next = pos;
            auto c = utf8::next(rest, next);
            if (!c || !utf8::is_space(*c)) break;
            pos = next;
            ++spaces;
        }
        if (spaces == 0) return false;
        rest = rest.substr(pos);
        return rest.starts_with("read ") || rest.starts_with("ctx_expand");
    }
    return false;
}

// The main argument of a call, as the transcript reader shows it.
std::string main_arg(const Json& input) { return session_data::tool_arg(input); }

void handle_line(Scan& scan, std::string_view raw, std::uint64_t offset) {
    // A cheap search first: lines naming neither block type are never parsed.
    if (raw.find("\"tool_use\"") == std::string_view::npos && raw.find("\"tool_result\"") == std::string_view::npos)
        return;
    std::string decoded = utf8::valid(raw) ? std::string(raw) : utf8::lossy(raw);
    while (!decoded.empty() && decoded.back() == '\r') decoded.pop_back();
    auto doc = parse_json_fast(decoded);
    if (!doc || !doc->is_object()) return;
    std::string ts;
    if (auto t = doc->find("timestamp"); t != doc->end() && t->is_string()) ts = t->get<std::string>();
    auto message = doc->find("message");
    if (message == doc->end() || !message->is_object()) return;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return;
    for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        if (type == block.end() || !type->is_string()) continue;
        const auto& kind = type->get_ref<const std::string&>();
        if (kind == "tool_use") {
            auto id = block.find("id");
            if (id == block.end() || !id->is_string()) continue;
            // Calls still waiting for a result are forgotten together when the limit is reached;
            // results that arrive for them later are passed over.
            if (scan.pending.size() >= kMaxPending) scan.pending.clear();
            auto name = block.find("name");
            auto input = block.find("input");
            scan.pending[id->get<std::string>()] = {
                name != block.end() && name->is_string() ? name->get<std::string>() : std::string("tool"),
                input != block.end() ? main_arg(*input) : std::string()};
        } else if (kind == "tool_result") {
            auto id_it = block.find("tool_use_id");
            if (id_it == block.end() || !id_it->is_string()) continue;
            const std::string id = id_it->get<std::string>();
            auto call = scan.pending.find(id);
            // A result counts only when its call was seen, since the tool name and argument come
            // from there. A call that lay in a skipped part of the file therefore gives no handle.
            if (call == scan.pending.end()) continue;
            // Moved out before the erase, which destroys the entry. The call is dropped even if
            // its result turns out too small to list.
            auto [tool, arg] = std::move(call->second);
            scan.pending.erase(call);
            const std::string text = result_text(block);
            auto archive = archive_id(text);
            const std::uint64_t size = char_count(text);
            // Size is in characters, not bytes. A short result is still listed when it names an
            // archive, because the full output is then held elsewhere.
            if (size < kNotableSize && !archive) continue;
            auto err = block.find("is_error");
            Handle h{id, std::move(tool), std::move(arg), size, summary(text), ts, std::move(archive),
                     err != block.end() && err->is_boolean() && err->get<bool>()};
            // An id appears once in handles, with the newest result last. Were an old duplicate
            // left, evicting it below would also erase the place recorded for the new one.
            std::erase_if(scan.handles, [&](const Handle& old) { return old.id == id; });
            // The length is that of the raw line without its LF, before any repair or trimming, so
            // full_at can read exactly these bytes.
            scan.lines[id] = {offset, raw.size()};
            scan.handles.push_back(std::move(h));
            // The oldest handle leaves together with its place, which keeps lines and handles
            // holding the same ids.
            if (scan.handles.size() > kMaxHandles) {
                scan.lines.erase(scan.handles.front().id);
                scan.handles.erase(scan.handles.begin());
            }
        }
    }
}

}  // namespace

Json to_json(const Handle& h) {
    Json j = Json::object();
    j["id"] = h.id;
    j["tool"] = h.tool;
    j["arg"] = h.arg;
    j["size"] = h.size;
    j["summary"] = h.summary;
    j["ts"] = h.ts;
    j["archive"] = h.archive ? Json(*h.archive) : Json();
    j["error"] = h.error;
    return j;
}

Json to_json(const Full& f) {
    Json j = Json::object();
    j["text"] = f.text;
    j["truncated"] = f.truncated;
    j["source"] = f.source;
    return j;
}

// Markers are tried in this order over the whole text, so an earlier marker wins even if another
// stands nearer the start. An id of 4 to 64 characters is taken; a shorter or longer run is
// rejected whole and the search goes on behind it.
std::optional<std::string> archive_id(std::string_view text) {
    for (std::string_view marker : {std::string_view("ctx_expand id="), std::string_view("ctx_expand(id=\""),
                                    std::string_view("ctx_expand(id=")}) {
        std::size_t at = 0;
        while ((at = text.find(marker, at)) != std::string_view::npos) {
            const std::size_t from = at + marker.size();
            std::size_t end = from;
            while (end < text.size() && archive_char(text[end])) ++end;
            if (end - from >= 4 && end - from <= 64) return std::string(text.substr(from, end - from));
            at = from;
        }
    }
    return std::nullopt;
}

// Gives the first line that is neither blank nor framing, or an empty string when there is none.
std::string summary(std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos) lf = text.size();
        std::string_view line = text.substr(pos, lf - pos);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = utf8::trim(line);
        pos = lf + 1;
        if (line.empty() || framing(line)) continue;
        // Secrets are hidden on a bounded piece of the line before the cut.
        const std::string shown = session_data::secret_free(first_chars(line, 2400));
        if (char_count(shown) <= kSummaryMax) return shown;
        // One character is left for the ellipsis, so the result stays within kSummaryMax; spaces
        // at the cut are removed before it.
        return rstrip(std::string(first_chars(shown, kSummaryMax - 1))) + "…";
    }
    return {};
}

// COR_VEX_DATA_DIR, when set, replaces the other roots altogether. Otherwise a home of /home/u
// with no XDG variables gives archives under /home/u/.cor-vex, /home/u/.config/cor-vex and
// /home/u/.local/share/cor-vex.
std::vector<fs::path> archive_roots() {
    std::vector<fs::path> roots;
    auto data = platform::env_text("COR_VEX_DATA_DIR");
    if (data && !data->empty()) {
        roots.emplace_back(*data);
    } else {
        auto home = platform::env_text("HOME");
        if (!home || home->empty()) return {};
        auto xdg = [&](const char* name, const char* fallback) {
            auto v = platform::env_text(name);
            return v && !v->empty() ? fs::path(*v) : fs::path(*home) / fallback;
        };
        roots.push_back(fs::path(*home) / ".cor-vex");
        roots.push_back(xdg("XDG_CONFIG_HOME", ".config") / "cor-vex");
        roots.push_back(xdg("XDG_DATA_HOME", ".local/share") / "cor-vex");
    }
    std::vector<fs::path> out;
    // Relative roots are dropped, so the working folder never decides where archives are looked
    // for.
    for (auto& r : roots)
        if (r.is_absolute()) out.push_back(r / "archives");
    return out;
}

// Between calls, offset is the next byte to read, and mid_line says that it lies inside a line
// whose start was skipped.
Status Scan::advance(const fs::path& path) {
    TRY(auto file, session_data::OpenFile::open(path));
    TRY(auto facts, file.facts());
    const std::uint64_t size = facts.size;
    // A file shorter than what was already read has been replaced or cut, so handles, places and
    // waiting calls are all dropped and reading starts at 0.
    if (size < offset) *this = Scan{};
    if (size == offset) return {};
    std::uint64_t start = offset;
    bool partial = false;
    // When more than kMaxRead bytes are waiting, only the last kMaxRead are read. Such a start may
    // fall inside a line, so everything up to the first LF is thrown away.
    if (size - offset > kMaxRead || mid_line) {
        start = std::max(offset, size - std::min(size, kMaxRead));
        partial = true;
    }
    TRY(auto bytes, file.read_at(start, size - start));
    std::size_t first = 0;
    if (partial) {
        const std::size_t lf = bytes.find('\n');
        // The skipped line has not ended yet: all of it is consumed, and mid_line makes the next
        // call go on looking for its LF.
        if (lf == std::string::npos) {
            offset = start + bytes.size();
            mid_line = true;
            return {};
        }
        first = lf + 1;
    }
    const std::size_t last = bytes.rfind('\n');
    if (last == std::string::npos || last < first) {
        // No complete line follows. After a skip, offset moves to the start of the unfinished
        // line; otherwise it stays, and the same bytes are read again once more have come.
        if (partial) {
            offset = start + first;
            mid_line = false;
        }
        return {};
    }
    std::size_t pos = first;
    while (pos <= last) {
        const std::size_t lf = bytes.find('\n', pos);
        handle_line(*this, std::string_view(bytes).substr(pos, lf - pos), start + pos);
        pos = lf + 1;
    }
    // Only whole lines are consumed. With offset 100 and the bytes "abc", LF, "de", last is 3 and
    // offset becomes 104, so "de" is read again when its line is finished.
    offset = start + last + 1;
    mid_line = false;
    return {};
}

// The flag is true for a transcript of this computer and false for the mirror of a host's.
std::optional<std::pair<fs::path, bool>> transcript(std::string_view cwd, std::string_view id,
                                                    const std::optional<std::string>& host) {
    if (host && !host->empty() && *host != "local") {
        auto mirror = remote::transcript_mirror(*host, cwd, id);
        if (!mirror) return std::nullopt;
        return std::make_pair(*mirror, false);
    }
    auto path = session_data::transcript_path(cwd, id);
    if (!path) return std::nullopt;
    return std::make_pair(*path, true);
}

std::vector<Handle> handles_at(const fs::path& path) {
    auto map = scans().lock();
    if (!map) return {};
    const std::string key = path.string();
    // The map is emptied only for a path it does not hold yet, so refreshing a known transcript
    // never throws away its own scan.
    if (!(*map)->contains(key) && (*map)->size() >= kMaxScans) (*map)->clear();
    Scan& scan = (**map)[key];
    if (!scan.advance(path)) return {};
    return scan.handles;
}

std::optional<Full> full_at(const fs::path& path, std::string_view id, bool) {
    std::pair<std::uint64_t, std::uint64_t> place;
    {
        auto map = scans().lock();
        if (!map) return std::nullopt;
        const std::string key = path.string();
        if (!(*map)->contains(key) && (*map)->size() >= kMaxScans) (*map)->clear();
        Scan& scan = (**map)[key];
        if (!scan.advance(path)) return std::nullopt;
        auto it = scan.lines.find(std::string(id));
        if (it == scan.lines.end()) return std::nullopt;
        // Copied out because the lock ends with this block, after which another thread may evict
        // the entry or empty the map.
        place = it->second;
    }
    auto file = session_data::OpenFile::open(path);
    if (!file) return std::nullopt;
    auto bytes = file->read_at(place.first, place.second);
    // A short read means the file changed since the scan, so nothing is returned instead of a
    // broken line.
    if (!bytes || bytes->size() != place.second) return std::nullopt;
    std::string decoded = utf8::valid(*bytes) ? std::move(*bytes) : utf8::lossy(*bytes);
    while (!decoded.empty() && decoded.back() == '\r') decoded.pop_back();
    auto doc = parse_json_fast(decoded);
    if (!doc || !doc->is_object()) return std::nullopt;
    auto message = doc->find("message");
    if (message == doc->end() || !message->is_object()) return std::nullopt;
    auto content = message->find("content");
    if (content == message->end() || !content->is_array()) return std::nullopt;
    for (const auto& block : *content) {
        if (!block.is_object()) continue;
        auto type = block.find("type");
        auto tid = block.find("tool_use_id");
        // One line can hold several results, so the id is compared again; this also turns away a
        // line that no longer holds the wanted result.
        if (type == block.end() || *type != "tool_result" || tid == block.end() || *tid != id) continue;
        Full full;
        full.text = result_text(block);
        if (full.text.size() > kFullMax) {
            // The limit is in bytes, so the cut moves back to a character boundary: a character
            // that starts one byte before the limit and crosses it is left out whole.
            std::size_t cut = kFullMax;
            while (cut > 0 && !utf8::is_boundary(full.text, cut)) --cut;
            full.text.resize(cut);
            full.truncated = true;
        }
        return full;
    }
    return std::nullopt;
}

}  // namespace corvex::tool_results
