/*
 * Finds the messages that sessions sent each other by searching the ends of recently changed
 * transcripts. `list_in` walks the project folders, skips old files, and reads a transcript again
 * only when its size or modification time differs from the cached entry. A fresh read goes from
 * `read_tail` to `scan_text`, which picks out candidate lines, and on to `scan_line`, which parses
 * each one and cuts out its message blocks. The cache is shared by all callers, and its lock is
 * held for the whole walk, so concurrent listings run one after another.
 */
#include "bus/directs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/utf8.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "session_data/chat_text.hpp"
#include "session_data/reader.hpp"

namespace corvex::directs {

namespace fs = std::filesystem;
std::optional<std::string> attr(std::string_view tag, std::string_view name) {
    // The needle ends in `="`, so a search for `from` does not stop at `from-name="`.
    const std::string needle = std::string(name) + "=\"";
    const std::size_t at = tag.find(needle);
    if (at == std::string_view::npos) return std::nullopt;
    const std::size_t from = at + needle.size();
    const std::size_t to = tag.find('"', from);
    if (to == std::string_view::npos) return std::nullopt;
    return std::string(tag.substr(from, to - from));
}

Json Direct::to_json() const {
    Json out = Json::object();
    out["id"] = id;
    out["from_name"] = from_name;
    out["to_session"] = to_session;
    out["timestamp"] = timestamp;
    out["message"] = message;
    return out;
}

namespace {

// Left without its `>`, because attributes may follow the name.
constexpr std::string_view kOpen = "<cross-session-message";
constexpr std::string_view kClose = "</cross-session-message>";
// Compared with the raw line before any parsing, so it matches only this exact spelling, with no
// space around the colon.
constexpr std::string_view kUserType = "\"type\":\"user\"";

// What one transcript gave when it had this size and modification time. Both must still match for
// `messages` to be reused.
struct CacheEntry {
    std::uint64_t size = 0;
    std::int64_t mtime_ms = 0;
    std::vector<Direct> messages;
};

std::mutex g_directs_lock;
std::map<std::string, CacheEntry>* g_directs_cache = nullptr;  // guarded by g_directs_lock; lives to the end
// Atomic because `reads` looks at it without taking the lock.
std::atomic<std::uint64_t> g_directs_reads{0};

// Gathers the text of a line's message, which is either one string or an array of blocks. A block
// gives its `text` string, or failing that its `content` string, and the pieces are joined with
// line feeds. Any other shape gives an empty string, in which no block is found.
std::string content_text(const Json& line) {
    auto message = line.find("message");
    if (message == line.end() || !message->is_object()) return {};
    auto content = message->find("content");
    if (content == message->end()) return {};
    if (content->is_string()) return content->get<std::string>();
    if (!content->is_array()) return {};
    std::string out;
    // A flag and not a test for empty output, so an empty first piece still gets its line feed
    // before the second one.
    bool first = true;
    for (const Json& block : *content) {
        const Json* text = nullptr;
        if (block.is_object()) {
            if (auto t = block.find("text"); t != block.end() && t->is_string()) text = &*t;
            else if (auto c = block.find("content"); c != block.end() && c->is_string()) text = &*c;
        }
        if (!text) continue;
        if (!first) out += '\n';
        out += text->get_ref<const std::string&>();
        first = false;
    }
    return out;
}

// The last `kTailBytes` of a transcript: opened without blocking on a FIFO,
// only a regular file; none when opening, moving or reading fails.
std::optional<std::string> read_tail(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    // Closes the descriptor on every return below, including the early ones.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    // A file of 7,000,000 bytes is read from offset 708,544. That may fall inside a line, and such
    // a cut line gives nothing unless what is left of it parses as a JSON object.
    const std::uint64_t from = size > kTailBytes ? size - kTailBytes : 0;
    if (::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0) return std::nullopt;
    std::string out;
    out.resize(static_cast<std::size_t>(std::min(size - from, kTailBytes)));
    std::size_t have = 0;
    // A file that grows while it is read is read up to the limit, no further.
    while (have < kTailBytes) {
        // Grows a full buffer by 64 KiB, capped at the limit, to see whether more has been
        // written. It also keeps an empty file from asking for zero bytes, which could not be told
        // from the end of the file.
        if (have == out.size()) out.resize(std::min<std::size_t>(kTailBytes, out.size() + 65'536));
        const ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is tried again.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    // Drops the part of the buffer that was never filled.
    out.resize(have);
    return out;
}

std::int64_t millis_of(fs::file_time_type t) {
    const auto sys = fs::file_time_type::clock::to_sys(t);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count();
    // Times before 1970 count as 0.
    return ms < 0 ? 0 : ms;
}

}  // namespace

void scan_line(std::string_view line, const std::string& session, std::vector<Direct>& out) {
    // Two cheap text searches spare most work: only a line holding both strings is decoded and
    // parsed as JSON.
    if (line.find(kOpen) == std::string_view::npos || line.find(kUserType) == std::string_view::npos) return;
    auto parsed = parse_json(utf8::lossy(line));
    if (!parsed || !parsed->is_object()) return;
    std::string timestamp;
    if (auto t = parsed->find("timestamp"); t != parsed->end() && t->is_string()) timestamp = t->get<std::string>();
    const std::string content = content_text(*parsed);
    const std::string_view text = content;
    std::size_t pos = 0;
    // `n` numbers the blocks within this line and keeps their ids apart: two blocks in one line
    // end in `:0` and `:1`. A block without its closing tag ends the scan, and the blocks before
    // it stay in `out`.
    for (std::size_t n = 0;; ++n) {
        const std::size_t open = text.find(kOpen, pos);
        if (open == std::string_view::npos) return;
        const std::size_t gt = text.find('>', open);
        if (gt == std::string_view::npos) return;
        const std::size_t close = text.find(kClose, gt + 1);
        if (close == std::string_view::npos) return;
        const std::string_view tag = text.substr(open, gt - open);
        Direct d;
        d.from_name = attr(tag, "from-name").or_else([&] { return attr(tag, "from"); }).value_or("session");
        d.to_session = session;
        d.timestamp = timestamp;
        // The body lies strictly between the `>` and the closing tag, hence the extra 1 in the
        // length.
        d.message = session_data::peer_body(text.substr(gt + 1, close - gt - 1));
        d.id = "dm:" + session + ":" + timestamp + ":" + std::to_string(n);
        out.push_back(std::move(d));
        pos = close + kClose.size();
    }
}

std::vector<Direct> scan_text(std::string_view text, const std::string& session) {
    std::vector<Direct> out;
    // Only lines holding a block opening are looked at; the rest is never
    // split or decoded.
    std::size_t search = 0;
    while (true) {
        const std::size_t hit = text.find(kOpen, search);
        if (hit == std::string_view::npos) break;
        // A hit at position 0 has nothing before it, and `hit - 1` would wrap round to the largest
        // value.
        const std::size_t lf_before = hit == 0 ? std::string_view::npos : text.rfind('\n', hit - 1);
        const std::size_t start = lf_before == std::string_view::npos ? 0 : lf_before + 1;
        const std::size_t lf = text.find('\n', hit);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        scan_line(line, session, out);
        if (lf == std::string_view::npos) break;
        // Goes on after the whole line, because `scan_line` has already taken every block in it.
        // Going on right after the hit would report later blocks of the same line twice.
        search = lf + 1;
    }
    return out;
}

std::vector<Direct> list_in(const fs::path& projects, std::chrono::seconds max_age, std::size_t limit) {
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    std::lock_guard lock(g_directs_lock);
    if (!g_directs_cache) g_directs_cache = new std::map<std::string, CacheEntry>();
    auto& cache = *g_directs_cache;
    std::error_code ec;
    fs::directory_iterator top(projects, ec), end;
    if (ec) return {};
    std::vector<Direct> result;
    std::set<std::string> seen;
    for (; top != end; top.increment(ec)) {
        if (ec) break;
        std::error_code pec;
        // Fails for a plain file lying among the project folders, which is then passed over.
        // Errors inside one folder have their own code, so they do not end the outer walk.
        fs::directory_iterator inner(top->path(), pec);
        if (pec) continue;
        for (; inner != end; inner.increment(pec)) {
            if (pec) break;
            const fs::directory_entry& entry = *inner;
            if (entry.path().extension() != ".jsonl") continue;
            std::error_code mec;
            const std::uint64_t size = entry.file_size(mec);
            if (mec) continue;
            const auto mtime = entry.last_write_time(mec);
            if (mec) continue;
            const std::int64_t mtime_ms = millis_of(mtime);
            // A modification time in the future counts as age 0, so a clock that is slightly off
            // does not hide a transcript.
            const std::int64_t age_ms = now_ms > mtime_ms ? now_ms - mtime_ms : 0;
            if (age_ms > std::chrono::duration_cast<std::chrono::milliseconds>(max_age).count()) continue;
            const std::string stem = entry.path().stem().native();
            // The name goes into JSON as the session, and nlohmann's `dump` throws by default on
            // invalid UTF-8.
            if (!utf8::valid(stem)) continue;
            const std::string key = entry.path().native();
            auto it = cache.find(key);
            if (it == cache.end() || it->second.size != size || it->second.mtime_ms != mtime_ms) {
                // Size and time were taken before the read. If the file grows in between, the next
                // call sees other values and reads it again.
                CacheEntry fresh{size, mtime_ms, {}};
                ++g_directs_reads;
                if (auto bytes = read_tail(entry.path())) fresh.messages = scan_text(*bytes, stem);
                it = cache.insert_or_assign(key, std::move(fresh)).first;
            }
            result.insert(result.end(), it->second.messages.begin(), it->second.messages.end());
            seen.insert(key);
        }
    }
    // Forgets transcripts this walk did not accept, such as deleted or too old ones, so the cache
    // does not grow without end. A call with a shorter `max_age` therefore also drops entries a
    // longer one would reuse.
    std::erase_if(cache, [&](const auto& item) { return !seen.contains(item.first); });
    // Timestamps are compared as text, largest first, so messages without one come last. Sorting
    // has to precede the cut below, or newer messages could be lost.
    std::stable_sort(result.begin(), result.end(),
                     [](const Direct& a, const Direct& b) { return a.timestamp > b.timestamp; });
    if (result.size() > limit) result.resize(limit);
    return result;
}

std::vector<Direct> list(std::chrono::seconds max_age, std::size_t limit) {
    auto dir = session_data::config_dir();
    if (!dir) return {};
    return list_in(*dir / "projects", max_age, limit);
}

std::uint64_t reads() { return g_directs_reads.load(); }

void register_commands(command::Registry& registry) {
    registry.add("direct_messages", [](command::Call&) -> Result<Json> {
        return command::frame::fallback_value(
            [] {
                Json out = Json::array();
                // 129,600 seconds are 36 hours.
                for (const Direct& d : list(std::chrono::seconds(129'600), 400)) out.push_back(d.to_json());
                return out;
            },
            Json::array());
    });
}

}  // namespace corvex::directs
