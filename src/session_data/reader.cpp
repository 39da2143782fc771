/*
 * Finds a session's transcript on disk and turns it into a parsed, shared transcript. A lookup
 * goes from working folder and id to a path; `read_file` then parses a window of the file and
 * widens it until enough items are found. Process-wide maps, each behind its own lock, remember
 * the parsed result and the window that sufficed for a path. They only save work: if a lock cannot
 * be had, reading goes on without it. Host sessions are first mirrored to a local file and then
 * take the same route.
 */
#include "session_data/reader.hpp"

#include <sys/stat.h>

#include <cstdio>
#include <map>
#include <tuple>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/poison_lock.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "remote/transcripts.hpp"
#include "session_data/file_io.hpp"

namespace corvex::session_data {
namespace {

// One file can have several entries, since another folder, limit or sidechain flag gives another
// result. The defaulted comparison supplies the ordering `std::map` needs.
struct ParsedKey {
    std::string path;
    std::string cwd;
    std::size_t limit;
    bool sidechain;
    auto operator<=>(const ParsedKey&) const = default;
};
struct ParsedEntry {
    FileFacts facts;
    SharedTranscript transcript;
};

// The last window that sufficed for each path, shared by all limits and flags.
Poisonable<std::unordered_map<std::string, std::uint64_t>>& windows() {
    static Poisonable<std::unordered_map<std::string, std::uint64_t>> map;
    return map;
}
Poisonable<std::map<ParsedKey, ParsedEntry>>& parsed() {
    static Poisonable<std::map<ParsedKey, ParsedEntry>> map;
    return map;
}
// Every window attempted, in order, kept until `testing::windows_read` takes the list.
Poisonable<std::vector<std::uint64_t>>& tried() {
    static Poisonable<std::vector<std::uint64_t>> list;
    return list;
}

// `lstat` looks at the entry itself, so a symbolic link counts as present even when its target is
// gone.
bool entry_exists(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

bool is_host(const std::optional<std::string>& host) { return host && !host->empty() && *host != "local"; }

}  // namespace

std::optional<fs::path> config_dir() {
    // A relative value is ignored, because it would depend on the process's current folder.
    if (auto dir = platform::env_text("CLAUDE_CONFIG_DIR"); dir && dir->starts_with('/')) return fs::path(*dir);
    auto home = platform::home_from(platform::process_env());
    if (!home) return std::nullopt;
    return fs::path(*home) / ".claude";
}

// Each character becomes one output character, and a multi-byte one becomes a single hyphen.
// "/home/a b" gives "-home-a-b". Different folders can share a slug: "/a/b" and "/a-b" both give
// "-a-b".
std::string slug(std::string_view cwd) {
    std::string out;
    out.reserve(cwd.size());
    std::size_t pos = 0;
    while (pos < cwd.size()) {
        const std::size_t before = pos;
        utf8::next(cwd, pos);
        out.push_back(pos - before == 1 && text::is_ascii_alnum(cwd[before]) ? cwd[before] : '-');
    }
    return out;
}

// Only hex digits and hyphens pass, so an id holds no slash or dot and stays a single file name
// once ".jsonl" is added.
bool id_ok(std::string_view id) {
    if (id.empty()) return false;
    for (char c : id)
        if (!(text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == '-')) return false;
    return true;
}

std::optional<fs::path> transcript_path(std::string_view cwd, std::string_view id) {
    if (!id_ok(id)) return std::nullopt;
    auto config = config_dir();
    if (!config) return std::nullopt;
    const fs::path projects = *config / "projects";
    const std::string file = std::string(id) + ".jsonl";
    const fs::path candidate = projects / slug(cwd) / file;
    if (entry_exists(candidate)) return candidate;
    std::error_code ec;
    // The session may be filed under another folder's slug, so each project folder is tried for
    // the same file name. The first match wins, in whatever order the listing yields.
    fs::directory_iterator it(projects, ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return std::nullopt;
        const fs::path p = it->path() / file;
        if (entry_exists(p)) return p;
    }
    return std::nullopt;
}

std::optional<fs::path> transcript_file(std::string_view cwd, std::string_view id) { return transcript_path(cwd, id); }

bool exists(std::string_view cwd, std::string_view id) { return transcript_path(cwd, id).has_value(); }

// Returns the cached transcript while the file's facts are unchanged, otherwise parses again. No
// lock is held during parsing, so two threads may parse the same file at once; the later result
// replaces the earlier one.
std::optional<SharedTranscript> read_file(const fs::path& path, std::string_view cwd, std::string_view id,
                                          std::size_t limit, bool sidechain) {
    // These facts are taken before reading and later stored with the result. If the file grows
    // during the read, the next call sees different facts and parses again instead of serving an
    // outdated entry.
    auto first = facts_of(path);
    if (!first) return std::nullopt;
    const ParsedKey key{path.string(), std::string(cwd), limit, sidechain};
    if (auto map = parsed().lock()) {
        auto it = (*map)->find(key);
        if (it != (*map)->end() && it->second.facts == *first) return it->second.transcript;
    }
    auto again = facts_of(path);
    if (!again) return std::nullopt;
    std::uint64_t window = kFirstWindow;
    // Starting from the remembered window spares a growing transcript the smaller attempts that
    // were too short last time.
    if (auto map = windows().lock()) {
        auto it = (*map)->find(key.path);
        if (it != (*map)->end()) window = it->second;
    }
    std::optional<Transcript> result;
    while (true) {
        if (auto list = tried().lock()) (*list)->push_back(window);
        result = read_window(path, cwd, id, limit, sidechain, window);
        if (!result) return std::nullopt;
        // Widening stops at the largest window, when enough items were found (a small `limit`
        // lowers that number), or when the window already covers the file.
        if (window >= kMaxWindow || result->items.size() >= std::min(limit, kEnoughItems) || window >= again->size)
            break;
        // Fourfold steps keep the number of repeated parses low: a window w is followed by 4w and
        // then 16w, unless the maximum comes first.
        window = std::min(window * 4, kMaxWindow);
    }
    if (auto map = windows().lock()) (**map)[key.path] = window;
    result->stamp = fmt::format("{}:{}", first->size, decimal(first->mtime_ns));
    SharedTranscript shared = std::make_shared<const Transcript>(std::move(*result));
    if (auto map = parsed().lock()) {
        // A full cache is emptied as a whole, but only for a new key; refreshing an existing entry
        // does not add one. Transcripts already handed out stay alive through their shared
        // pointers.
        if ((*map)->size() >= kParsedMax && !(*map)->contains(key)) (*map)->clear();
        (**map)[key] = ParsedEntry{*first, shared};
    }
    return shared;
}

std::optional<SharedTranscript> read(std::string_view cwd, std::string_view id, std::size_t limit) {
    auto path = transcript_path(cwd, id);
    if (!path) return std::nullopt;
    return read_file(*path, cwd, id, limit, false);
}

std::optional<SharedTranscript> read_at(const fs::path& path, std::string_view cwd, std::string_view id,
                                        std::size_t limit) {
    return read_file(path, cwd, id, limit, false);
}

// A failed sync is logged, while a host without the file gives none silently; the caller gets the
// same empty answer for both.
std::optional<SharedTranscript> read_for_view(std::string_view cwd, std::string_view id,
                                              const std::optional<std::string>& host) {
    if (is_host(host)) {
        auto mirror = remote::sync_transcript(*host, cwd, id);
        if (!mirror) {
            std::fprintf(stderr, "remote transcript %s: %s\n", host->c_str(), mirror.error().message.c_str());
            return std::nullopt;
        }
        if (!*mirror) return std::nullopt;
        return read_file(**mirror, cwd, id, kChatLimit, false);
    }
    auto path = transcript_path(cwd, id);
    if (!path) return std::nullopt;
    return read_file(*path, cwd, id, kChatLimit, false);
}

bool transcript_exists(std::string_view cwd, std::string_view id, const std::optional<std::string>& host) {
    // The id is checked before the host is contacted, so a malformed one costs no remote call. The
    // 64-character limit applies only here, not in `id_ok`.
    if (id.empty() || id.size() > 64 || !id_ok(id)) return false;
    if (is_host(host)) return remote::transcript_exists(*host, cwd, id);
    return transcript_path(cwd, id).has_value();
}

Status reveal_transcript(std::string_view cwd, std::string_view id, platform::Desktop& desktop) {
    auto path = transcript_path(cwd, id);
    if (!path) return fail(std::string(kNoFile));
    return desktop.reveal(*path);
}

namespace testing {

// Zero means that no window is remembered for the path, or that the lock could not be had.
std::uint64_t window_of(const fs::path& path) {
    auto map = windows().lock();
    if (!map) return 0;
    auto it = (*map)->find(path.string());
    return it == (*map)->end() ? 0 : it->second;
}

std::vector<std::uint64_t> windows_read() {
    auto list = tried().lock();
    if (!list) return {};
    // The exchange empties the list while the lock is held, so each call reports only the windows
    // tried since the previous one.
    return std::exchange(**list, {});
}

}  // namespace testing

}  // namespace corvex::session_data
