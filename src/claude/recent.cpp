/*
 * Finds past conversations by reading the transcripts under "projects" in Claude Code's folder,
 * and describes each by its working directory, title and file time. list takes the newest files
 * and find goes by id or prefix; both meet the files through walk, read their opening lines with
 * head, and leave out conversations that live_elsewhere reports as open in a living process.
 * Nothing is cached, so each call reads the disk again. Files and records that cannot be read or
 * parsed are passed over instead of failing the call.
 */
#include "claude/recent.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/title.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "claude/lines.hpp"
#include "platform/platform.hpp"
#include "platform/procs.hpp"

namespace corvex::recent {

namespace fs = std::filesystem;

namespace {

// In bytes, and applied by list alone: find also returns smaller transcripts.
constexpr std::size_t kMinListedSize = 2048;
// Bounds how far head reads into one transcript. Lines that do not parse or are too long count as
// well.
constexpr std::size_t kHeadLines = 400;
constexpr std::size_t kFindMax = 20;
constexpr std::size_t kTitleMax = 120;
// A process record is a few hundred bytes; a larger file is not one.
constexpr std::size_t kRecordMax = 1 << 20;

// Openings of prompts that no person typed. clean compares them with a lowered line, so entries
// must be in lower case.
constexpr std::array<std::string_view, 5> kNotTyped = {
    "update from corvex", "message from the derar", "message from an agent",
    "message from the person, sent from ", "another claude session sent a message"};

// A regular file opened without following a link at its name and without
// blocking on a FIFO; invalid otherwise.
UniqueFd open_regular(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return fd;
    // Asks the open descriptor, not the path, so the file checked is the file that will be read.
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return UniqueFd();
    return fd;
}

// An empty file gives an empty string; no value means that it could not be read or is too large.
std::optional<std::string> read_small(const fs::path& path) {
    UniqueFd fd = open_regular(path);
    if (!fd) return std::nullopt;
    std::string out;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return out;
        // Checked before appending, so no more than the cap is ever held.
        if (out.size() + static_cast<std::size_t>(n) > kRecordMax) return std::nullopt;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

std::uint64_t millis(const struct timespec& t) {
    // A time before 1970 becomes 0, since the cast would turn it into a huge unsigned number.
    if (t.tv_sec < 0) return 0;
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000;
}

// A missing key or a value that is no object gives a shared null, so lookups can be chained
// without checks. The reference points into `value` and must not outlive it.
const Json& member(const Json& value, std::string_view key) {
    static const Json null_value;
    if (!value.is_object()) return null_value;
    auto it = value.find(key);
    return it == value.end() ? null_value : *it;
}

std::optional<std::string> string_at(const Json& value, std::string_view key) {
    const Json& m = member(value, key);
    if (!m.is_string()) return std::nullopt;
    return m.get<std::string>();
}

// Takes a positive whole number or its decimal text, so 412, "412" and "+412" are the same. Zero,
// negative numbers and fractions are refused.
std::optional<std::uint32_t> pid_of(const Json& v) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_string()) {
        std::string_view s = v.get_ref<const std::string&>();
        if (s.starts_with('+')) s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
        for (char c : s) {
            if (!text::is_ascii_digit(c)) return std::nullopt;
            n = n * 10 + static_cast<std::uint64_t>(c - '0');
            // Checked after every digit, so that a long string of digits cannot overflow the
            // 64-bit sum.
            if (n > 0xFFFF'FFFFULL) return std::nullopt;
        }
    } else {
        return std::nullopt;
    }
    if (n == 0 || n > 0xFFFF'FFFFULL) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// The text's lines (without "\r" before the line feed) until `take` says stop.
template <class F>
void each_line(std::string_view text, F&& take) {
    for (;;) {
        const auto lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        // Without a line feed after it, a "\r" at the very end of the text stays.
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!take(line)) return;
        if (lf == std::string_view::npos) return;
        text.remove_prefix(lf + 1);
    }
}

// The view returned is trimmed and points into `text`.
std::optional<std::string_view> first_filled_line(std::string_view text) {
    std::optional<std::string_view> found;
    each_line(text, [&](std::string_view line) {
        std::string_view t = utf8::trim(line);
        if (t.empty()) return true;
        found = t;
        return false;
    });
    return found;
}

// One transcript file met in a walk of "projects".
struct Transcript {
    fs::path path;
    std::string id;  // the name without ".jsonl", when valid UTF-8
    std::optional<std::uint64_t> updated;
};

// Every ".jsonl" file one level inside each folder of "projects", in the
// order the listings give. False when "projects" itself cannot be read.
template <class F>
bool walk(F&& visit) {
    std::error_code ec;
    fs::directory_iterator projects(claude_dir() / "projects", ec);
    if (ec) return false;
    // Failing to open a folder is reported through `ec`, but stepping to the next entry can throw;
    // the commands catch that and answer with an empty list.
    for (const auto& folder : projects) {
        if (!folder.is_directory(ec)) continue;
        fs::directory_iterator files(folder.path(), ec);
        if (ec) continue;
        for (const auto& file : files) {
            if (file.path().extension() != ".jsonl") continue;
            // A visitor that returns false ends the whole walk, which still counts as a success.
            if (!visit(file.path())) return true;
        }
    }
    return true;
}

// Does not follow a link, in keeping with open_regular, which refuses one.
std::optional<struct stat> lstat_of(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return st;
}

}  // namespace

Json Recent::to_json() const {
    Json j = Json::object();
    j["session_id"] = session_id;
    j["cwd"] = cwd;
    j["title"] = title;
    j["updated"] = updated;
    return j;
}

fs::path claude_dir() {
    if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR")) return fs::path(dir);
    if (auto home = platform::home_from(platform::process_env())) return fs::path(*home) / ".claude";
    return fs::path(".claude");
}

// "/srv/my_app" becomes "-srv-my-app". Different directories can share a name, so it cannot be
// turned back into a path; head compares in this direction for that reason.
std::string project_folder_name(std::string_view cwd) {
    std::string out;
    std::size_t pos = 0;
    while (pos < cwd.size()) {
        const unsigned char c = static_cast<unsigned char>(cwd[pos]);
        if (c < 0x80) {
            out += text::is_ascii_alnum(static_cast<char>(c)) ? static_cast<char>(c) : '-';
            ++pos;
            continue;
        }
        // One "-" per character, however many bytes it takes.
        out += '-';
        ++pos;
        while (pos < cwd.size() && !utf8::is_boundary(cwd, pos)) ++pos;
    }
    return out;
}

// Refuses text that opens with "/", "<" or "[", such as a slash command or a tagged block;
// otherwise the first filled line is the title.
std::optional<std::string> clean_title(std::string_view text) {
    const std::string_view t = utf8::trim(text);
    if (t.empty() || t.front() == '/' || t.front() == '<' || t.front() == '[') return std::nullopt;
    auto line = first_filled_line(t);
    if (!line) return std::nullopt;
    return title::cut(*line, kTitleMax);
}

// clean_title with a check for generated prompts in front. The markers must open the first filled
// line, while the two plugin phrases may stand anywhere in it.
std::optional<std::string> clean(std::string_view text) {
    auto line = first_filled_line(text);
    if (!line) return clean_title(text);
    const std::string lowered = utf8::lower(*line);
    for (auto marker : kNotTyped)
        if (lowered.starts_with(marker)) return std::nullopt;
    if (lowered.find("plugin sent a message") != std::string::npos ||
        lowered.find("surfaces a prompt a plugin submits") != std::string::npos)
        return std::nullopt;
    return clean_title(text);
}

// Reads just enough of a transcript to learn its directory, first typed prompt and title. What was
// found before an error or a limit is kept, so any field may be empty.
Head head(const fs::path& path) {
    Head h;
    UniqueFd fd = open_regular(path);
    if (!fd) return h;
    std::string project = path.parent_path().filename().string();
    if (!utf8::valid(project)) project.clear();

    std::optional<std::string> matching;
    std::optional<std::string> fallback;
    std::size_t seen = 0;
    bool done = false;
    claude_stream::LineSplitter lines;
    auto on_line = [&](std::string_view line) {
        // One chunk can hold many lines, and feed goes on calling after `done` is set; this drops
        // the rest.
        if (done) return;
        if (++seen > kHeadLines || !utf8::valid(line)) {
            done = true;
            return;
        }
        auto parsed = parse_json(line);
        if (!parsed) return;
        const Json& v = *parsed;
        if (!matching) {
            if (auto cwd = string_at(v, "cwd")) {
                // A directory that matches the transcript's folder name wins over one merely seen
                // first. In the folder "-srv-app", "/srv/app" matches, while "/srv/app/web" is
                // kept just as a fallback.
                if (project_folder_name(*cwd) == project) matching = std::move(*cwd);
                else if (!fallback) fallback = std::move(*cwd);
            }
        }
        const auto type = string_at(v, "type");
        if (!h.first_prompt && type == "user") {
            const Json& content = member(member(v, "message"), "content");
            if (content.is_string()) {
                h.first_prompt = clean(content.get_ref<const std::string&>());
            } else if (content.is_array()) {
                for (const auto& item : content) {
                    if (string_at(item, "type") != "text") continue;
                    auto t = string_at(item, "text");
                    if (!t) continue;
                    // A refused text leaves first_prompt empty, so the next text item or a later
                    // user line gets its chance.
                    if ((h.first_prompt = clean(*t))) break;
                }
            }
        }
        if (!h.title && type == "summary") {
            if (auto s = string_at(v, "summary")) h.title = clean(*s);
        }
        // Unlike a summary, a custom title replaces the title found so far, so the last one read
        // wins.
        if (type == "custom-title") {
            if (auto s = string_at(v, "customTitle"))
                if (auto t = clean_title(*s)) h.title = std::move(t);
        }
        // A fallback directory does not end the reading early, since a matching one may still
        // follow.
        if (matching && h.first_prompt && h.title) done = true;
    };
    // An over-long line does not parse, and counts.
    auto on_skipped = [&] {
        if (++seen > kHeadLines) done = true;
    };
    char buf[8192];
    while (!done) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // At the true end a last line without a line feed counts; after a read error the
            // partial line is dropped.
            if (n == 0) lines.finish(on_line, on_skipped);
            break;
        }
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), on_line, on_skipped);
    }
    h.cwd = matching ? std::move(matching) : std::move(fallback);
    return h;
}

// The ids are in lower case, so callers must lower an id before looking it up.
std::set<std::string> live_elsewhere() {
    std::set<std::string> live;
    std::error_code ec;
    fs::directory_iterator records(claude_dir() / "sessions", ec);
    if (ec) return live;
    for (const auto& record : records) {
        if (record.path().extension() != ".json") continue;
        auto text = read_small(record.path());
        if (!text) continue;
        auto parsed = parse_json(*text);
        if (!parsed) continue;
        auto pid = pid_of(member(*parsed, "pid"));
        if (!pid) continue;
        auto id = string_at(*parsed, "sessionId");
        if (!id) continue;
        if (procs::alive(*pid)) live.insert(text::lower_ascii(*id));
    }
    return live;
}

std::vector<Recent> list(std::size_t limit) {
    std::vector<Recent> out;
    const auto live = live_elsewhere();
    std::vector<Transcript> kept;
    if (!walk([&](const fs::path& path) {
            auto st = lstat_of(path);
            // Size and time come from the listing pass, so small files are ruled out without being
            // opened.
            if (st && static_cast<std::uint64_t>(st->st_size) >= kMinListedSize)
                kept.push_back(Transcript{path, {}, millis(st->st_mtim)});
            return true;
        }))
        return out;
    std::stable_sort(kept.begin(), kept.end(), [](const Transcript& a, const Transcript& b) {
        return a.updated.value_or(0) > b.updated.value_or(0);
    });
    // Opens at most twice as many files as wanted: 80 for a limit of 40. If too many of them are
    // unusable, the list comes out shorter than the limit.
    const std::size_t looked = std::min(kept.size(), limit * 2);
    for (std::size_t i = 0; i < looked && out.size() < limit; ++i) {
        const Transcript& t = kept[i];
        const std::string id = t.path.stem().string();
        if (!utf8::valid(id) || live.contains(text::lower_ascii(id))) continue;
        Head h = head(t.path);
        if (!h.cwd) continue;
        auto title = h.title ? h.title : h.first_prompt;
        // Without a title there is nothing to show, so the entry is left out; find uses the id
        // instead.
        if (!title) continue;
        out.push_back(Recent{id, std::move(*h.cwd), std::move(*title), t.updated.value_or(0)});
    }
    return out;
}

std::vector<Recent> find(const std::vector<std::string>& ids, const std::optional<std::string>& prefix) {
    std::vector<Recent> out;
    std::optional<std::string> usable;
    if (prefix) {
        std::string p(utf8::trim(*prefix));
        // A prefix of fewer than six bytes is ignored, as it would match too many: "abc12" is
        // dropped, "abc123" is used.
        if (p.size() > 5) usable = text::lower_ascii(p);
    }
    // With nothing to look for, the walk over the disk is spared.
    if (ids.empty() && !usable) return out;
    std::vector<std::string> wanted;
    for (const auto& id : ids) wanted.push_back(text::lower_ascii(id));
    const auto live = live_elsewhere();
    walk([&](const fs::path& path) {
        const std::string id = path.stem().string();
        if (!utf8::valid(id)) return true;
        const std::string lowered = text::lower_ascii(id);
        const bool match = std::find(wanted.begin(), wanted.end(), lowered) != wanted.end() ||
                           (usable && lowered.starts_with(*usable));
        if (!match || live.contains(lowered)) return true;
        auto st = lstat_of(path);
        const std::uint64_t updated = st ? millis(st->st_mtim) : 0;
        Head h = head(path);
        if (!h.cwd) return true;
        std::string title = h.title ? *h.title : h.first_prompt ? *h.first_prompt : id;
        out.push_back(Recent{id, std::move(*h.cwd), std::move(title), updated});
        // Stops the walk at the limit. The results are in the order the files were met, not sorted
        // by time.
        return out.size() < kFindMax;
    });
    return out;
}

}  // namespace corvex::recent
