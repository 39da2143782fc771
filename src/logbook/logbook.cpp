/*
 * Keeps a log of events as one JSON object per line in monthly files, plus a small state object
 * beside them. An event passes through normalise, which rebuilds it from known members, and append
 * then writes it to the file of the month its time falls in. Appends are serialised by a mutex
 * within the process and by a file lock between processes, taken in that order. When an append
 * finds no file for the month yet, the oldest months are pruned. The state goes through the
 * state_file store, with the same limits for loading and saving.
 */
#include "logbook/logbook.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_state/app_state.hpp"
#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/registry.hpp"
#include "platform/nofollow.hpp"

namespace corvex::logbook {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kKeptMonths = 12;
constexpr std::size_t kLogbookStateMax = 65536;
// 24 × 60 × 60 × 1000 milliseconds.
constexpr std::int64_t kLogbookDayMs = 86'400'000;

// A text member copied from an event; max counts code points, not bytes, and includes the ellipsis
// of a shortened text.
struct TextMember {
    std::string_view name;
    std::size_t max;
};
constexpr TextMember kTextMembers[] = {{"session", 80}, {"key", 64},  {"project", 300}, {"folder", 80},
                                       {"to", 80},      {"state", 24}, {"tool", 48},    {"by", 48},
                                       {"round", 64},   {"conv", 64},  {"summary", 200}};

// Appends of this process take turns before they take the file lock, so a
// thread never waits on a lock its own process holds through another thread.
std::mutex& logbook_mutex() {
    // Never freed, so the mutex stays valid for a thread still appending while static objects are
    // destroyed at exit.
    static auto* const m = new std::mutex();
    return *m;
}

std::int64_t logbook_now_ms() {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // A clock set before 1970 gives 0 rather than a negative time.
    return std::max<std::int64_t>(now, 0);
}

void logbook_prune(const fs::path& folder) {
    std::vector<std::string> names = months(folder);
    std::error_code ec;
    // Names are sorted oldest first, so with 14 months indexes 0 and 1 go and 12 stay. Adding on
    // the left avoids the unsigned wrap that names.size() - kKeptMonths would have with fewer
    // files. A file that cannot be removed is skipped.
    for (std::size_t i = 0; i + kKeptMonths < names.size(); ++i) fs::remove(folder / (names[i] + ".jsonl"), ec);
}

// Holds an flock for the life of the object; the descriptor stays the
// caller's.
class LogbookFileLock {
public:
    explicit LogbookFileLock(int fd) : m_fd(fd) {
        // A signal can interrupt the wait, which is then taken up again; another error is kept for
        // error(), and the destructor then does not unlock.
        while (::flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                m_error = errno;
                return;
            }
        }
    }
    ~LogbookFileLock() {
        if (m_error == 0) ::flock(m_fd, LOCK_UN);
    }
    LogbookFileLock(const LogbookFileLock&) = delete;
    LogbookFileLock& operator=(const LogbookFileLock&) = delete;
    int error() const { return m_error; }

private:
    int m_fd;
    int m_error = 0;
};

}  // namespace

fs::path dir(const fs::path& folder) { return folder / "logbook"; }

fs::path logbook_dir(const fs::path& workspace_file) {
    // A bare file name has no parent, so the logbook lands in the working directory.
    fs::path parent = workspace_file.has_parent_path() ? workspace_file.parent_path() : fs::path(".");
    return parent / "logbook";
}

// Runs of whitespace become one space and the ends are trimmed, so "  a \n b " gives "a b". A text
// that is too long is cut to max code points including the ellipsis: "abcdef" with max 4 gives
// "abc…".
std::string one_line(std::string_view text, std::size_t max) {
    std::string joined;
    bool gap = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        auto c = utf8::next(text, pos);
        if (!c) {
            // Malformed bytes become U+FFFD, which keeps the result valid UTF-8 for the JSON dump.
            // The loop relies on next moving pos forward in this case too.
            joined += "\xEF\xBF\xBD";
            continue;
        }
        if (utf8::is_space(*c)) {
            // A gap is only remembered here and written before the next character, so trailing
            // space never reaches the result.
            gap = !joined.empty();
            continue;
        }
        if (gap) joined += ' ';
        gap = false;
        joined.append(text, at, pos - at);
    }
    if (utf8::count(joined) <= max) return joined;
    if (max == 0) return {};
    std::string out;
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < joined.size() && n + 1 < max; ++n) {
        const std::size_t at = pos;
        (void)utf8::next(joined, pos);
        out.append(joined, at, pos - at);
    }
    return out + "\xE2\x80\xA6";
}

// Builds a new object, so members it does not know are dropped. Only the kind can make an event
// fail; other members of the wrong type or range are left out, or replaced by a default.
Result<Json> normalise(const Json& event, std::int64_t now_ms) {
    static constexpr std::string_view kNoKind = "An event needs a kind (a-z, dot, underscore).";
    if (!event.is_object()) return fail(std::string(kNoKind));
    auto kind_it = event.find("kind");
    if (kind_it == event.end() || !kind_it->is_string()) return fail(std::string(kNoKind));
    const std::string kind(utf8::trim(kind_it->get_ref<const std::string&>()));
    if (kind.empty() || kind.size() > 32 ||
        !std::all_of(kind.begin(), kind.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '.' || c == '_'; }))
        return fail(std::string(kNoKind));
    Json out = Json::object();
    std::int64_t t = now_ms;
    if (auto it = event.find("t"); it != event.end() && it->is_number_integer()) {
        if (it->is_number_unsigned()) {
            auto u = it->get<std::uint64_t>();
            // Values above INT64_MAX would turn negative in the cast, so they leave the current
            // time in place.
            if (u >= 1 && u <= static_cast<std::uint64_t>(INT64_MAX)) t = static_cast<std::int64_t>(u);
        } else if (it->get<std::int64_t>() >= 1) {
            t = it->get<std::int64_t>();
        }
    }
    // A time more than a day ahead is replaced by now, which keeps a wrong clock from opening
    // files for far-off months. The first test keeps the addition from overflowing. Past times are
    // kept.
    if (now_ms <= INT64_MAX - kLogbookDayMs && t > now_ms + kLogbookDayMs) t = now_ms;
    out["t"] = t;
    out["kind"] = kind;
    for (const auto& m : kTextMembers) {
        auto it = event.find(std::string(m.name));
        if (it == event.end() || !it->is_string()) continue;
        std::string text = one_line(it->get_ref<const std::string&>(), m.max);
        if (!text.empty()) out[std::string(m.name)] = std::move(text);
    }
    if (auto it = event.find("count"); it != event.end() && it->is_number_integer()) {
        // A negative count is dropped, while one that is too large is capped: 25000 is stored as
        // 10000.
        if (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)
            out["count"] = std::min<std::uint64_t>(it->get<std::uint64_t>(), 10000);
    }
    if (auto it = event.find("pid"); it != event.end() && it->is_number_integer()) {
        // Capping at 2^40 before the cast keeps a huge unsigned value from wrapping into a
        // negative or plausible pid; the capped value then fails the range check and is left out.
        const std::int64_t pid = it->is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(
                                                                 it->get<std::uint64_t>(), 1ULL << 40))
                                                          : it->get<std::int64_t>();
        if (pid >= 1 && pid <= 4294967295LL) out["pid"] = pid;
    }
    if (auto it = event.find("members"); it != event.end() && it->is_array()) {
        Json members = Json::array();
        // Looks at the first 24 entries, and those skipped as unusable count towards that number.
        for (std::size_t i = 0; i < it->size() && i < 24; ++i) {
            const Json& e = (*it)[i];
            if (!e.is_object()) continue;
            auto s = e.find("session");
            if (s == e.end() || !s->is_string()) continue;
            std::string session = one_line(s->get_ref<const std::string&>(), 80);
            if (session.empty()) continue;
            auto o = e.find("outcome");
            Json member = Json::object();
            member["session"] = std::move(session);
            // A missing outcome is stored as an empty string, so a stored member has both keys.
            member["outcome"] = o != e.end() && o->is_string() ? one_line(o->get_ref<const std::string&>(), 24) : "";
            members.push_back(std::move(member));
        }
        if (!members.empty()) out["members"] = std::move(members);
    }
    return out;
}

std::string month_of(std::int64_t ms) {
    // Whole days, rounded towards minus infinity, then the civil date of that
    // day count (the era-based conversion, exact for every 64-bit input).
    std::int64_t days = ms / kLogbookDayMs;
    // Division truncates towards zero, so -1 ms would land on day 0; the step back gives day -1,
    // in "1969-12".
    if (ms % kLogbookDayMs < 0) --days;
    // Counts days from 1 March of year 0, so that a leap day ends its year, in eras of 400 years
    // or 146097 days. For ms = 0, z is 719468, era 4, doe 135080, yoe 369 and doy 306; mp is then
    // 10, which gives month 1 and year 369 + 1600 + 1, so "1970-01".
    const std::int64_t z = days + 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return fmt::format("{:04}-{:02}", year, month);
}

bool is_month_file(std::string_view name) {
    // "2025-03.jsonl" has 7 + 6 = 13 characters. The size is tested before name[4] is read, so a
    // short name cannot index past its end.
    if (!name.ends_with(".jsonl") || name.size() != 13 || name[4] != '-') return false;
    int digits = 0;
    for (std::size_t i = 0; i < 7; ++i) digits += (name[i] >= '0' && name[i] <= '9') ? 1 : 0;
    return digits == 6;
}

std::vector<std::string> months(const fs::path& logbook) {
    std::vector<std::string> names;
    std::error_code ec;
    // A missing folder gives an empty list, and an error midway ends the walk with the names found
    // so far.
    for (fs::directory_iterator it(logbook, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (utf8::valid(name) && is_month_file(name)) names.push_back(name.substr(0, 7));
    }
    // Fixed-width year and month make text order the same as date order, which pruning depends on.
    std::sort(names.begin(), names.end());
    return names;
}

namespace {

// A failed write of the month's file, with the system's text for the person.
Error logbook_io(int err, std::string file) {
    return Error::sys(with_os_text("The logbook could not be written.", err), err, std::move(file));
}

}  // namespace

Result<Json> append(const fs::path& folder, const Json& event) {
    // Done before any lock or folder is touched, so a refused event leaves nothing on disk.
    TRY(Json stored, normalise(event, logbook_now_ms()));
    std::string line = stored.dump() + "\n";
    std::lock_guard lock(logbook_mutex());
    if (auto made = nofollow::make_folders(folder); !made) return fail(made.error());
    // The month comes from the stored time, not from today, so a late event goes into its own
    // month's file.
    const fs::path file = folder / (month_of(stored["t"].get<std::int64_t>()) + ".jsonl");
    struct stat before{};
    // Must be asked before the open, because O_CREAT makes the file and hides whether it was
    // there.
    const bool fresh = ::lstat(file.c_str(), &before) != 0;
    // Opened for reading too, as the last byte is read back below. O_APPEND puts the write at the
    // current end, and O_NOFOLLOW makes the open fail on a symlink in the file's place.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    if (!fd) return fail(logbook_io(errno, file.string()));
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return fail("The logbook could not be written.", file.string());
    LogbookFileLock held(fd.get());
    if (held.error() != 0) return fail(logbook_io(held.error(), file.string()));
    // The size and the last byte are read under the lock: another process
    // may have appended since the open.
    if (::fstat(fd.get(), &st) != 0) return fail(logbook_io(errno, file.string()));
    // Tests the size before the write, so the line that crosses the cap is still stored and the
    // next one is refused.
    if (static_cast<std::uintmax_t>(st.st_size) > kMonthCap) return fail("The logbook for this month is full.");
    if (st.st_size > 0) {
        char last = '\n';
        // A last line without its newline, as a cut-off write leaves it, is closed first;
        // otherwise the new event would be glued to it and both would be unreadable. If the byte
        // cannot be read, nothing is added.
        if (::pread(fd.get(), &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
    }
    if (auto w = fd_io::write_all(fd.get(), line); !w)
        return fail(logbook_io(w.error(), file.string()));
    if (fresh) logbook_prune(folder);
    return stored;
}

namespace {

// Shared by load and save, so both apply the same size limit and the same demand for a JSON
// object.
state_file::StoreOptions state_options() {
    return {.max_bytes = kLogbookStateMax,
            .check = [](std::string_view text) -> Status {
                TRY(Json doc, parse_json(text));
                if (!doc.is_object()) return fail("it is no JSON object");
                return {};
            },
            .reader = state_file::Reader::Page,
            .name = "logbook/state.json"};
}

}  // namespace

Result<Json> load_state(const fs::path& logbook) {
    auto stored = state_file::load_store(logbook / "state.json", state_options());
    // A state that was set aside or could not be read is an error, not an empty object, so the
    // caller can tell it from a first start, where the file is missing.
    if (stored.found == state_file::Found::SetAside || stored.found == state_file::Found::Unread)
        return fail(std::move(stored.note), (logbook / "state.json").string());
    if (stored.found == state_file::Found::Missing) return Json::object();
    TRY(Json doc, parse_json(stored.text));
    return doc;
}

Status save_state(const fs::path& logbook, const Json& value) {
    if (!value.is_object()) return fail("state must be an object");
    const std::string bytes = value.dump();
    // Checked on the dumped bytes before the folder is made, so an oversized state changes nothing
    // on disk.
    if (bytes.size() > kLogbookStateMax) return fail("state too large");
    constexpr std::string_view kWhat = "the logbook's state";
    if (auto made = nofollow::make_folders(logbook); !made) return save_failed(kWhat, std::move(made));
    return save_failed(kWhat, state_file::save_store(logbook / "state.json", bytes, state_options()));
}

// Each handler derives the folder from the workspace file at the time of the call, so no path is
// held between calls.
void register_commands(command::Registry& registry) {
    registry.add("logbook_append", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::LogbookAppend::read(call));
        return append(logbook_dir(state->workspace_file), a.event);
    });
    registry.add("logbook_state_load", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        return load_state(logbook_dir(state->workspace_file));
    });
    registry.add("logbook_state_save", [](command::Call& call) -> Result<Json> {
        TRY(auto state, call.state());
        TRY(auto a, command::args::LogbookStateSave::read(call));
        TRY_VOID(save_state(logbook_dir(state->workspace_file), a.value));
        return Json(nullptr);
    });
}

}  // namespace corvex::logbook
