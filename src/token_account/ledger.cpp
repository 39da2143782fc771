/*
 * Stores a row for each closed session in one JSON array and reads tasks back out of the session
 * names. close_session checks the texts, gathers the time, tokens and proxy state, and passes the
 * row to ledger_add. That takes a process mutex and then a file lock, loads the whole array,
 * replaces the row of the same key and writes everything back. ledger_read takes neither lock and
 * answers with an empty list when it cannot read or parse the file.
 */
#include "token_account/ledger.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "attach/registers.hpp"
#include "base/json_parse.hpp"
#include "base/nul_text.hpp"
#include "base/state_file.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "platform/nofollow.hpp"
#include "platform/platform.hpp"

namespace corvex::token_account {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kLedgerRows = 1000;
constexpr std::string_view kLedgerTooLarge =
    "The token ledger holds more than 64 MiB, more than this app writes, so it was left as it is and this "
    "session's row was not added.";
constexpr std::string_view kLedgerWouldGrow =
    "The token ledger would grow past 64 MiB, so this session's row was not added; the ledger was left as it is.";

// Allocated once and never destroyed, so a thread still closing a session while the process exits
// does not meet a destroyed mutex.
std::mutex& ledger_mutex() {
    static auto* const m = new std::mutex();
    return *m;
}

// A member that may be absent or null; a present one must be text.
bool ledger_opt_text(const Json& row, const char* name, std::optional<std::string>& out) {
    auto it = row.find(name);
    if (it == row.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A member that may be absent (then `out` keeps its default); a present one
// must be text.
bool ledger_text(const Json& row, const char* name, std::string& out, bool required) {
    auto it = row.find(name);
    if (it == row.end()) return !required;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// Accepts only what the JSON library holds as an unsigned integer, so -1, 1.5 and a number too
// large for 64 bits are refused instead of converted.
bool ledger_u64(const Json& v, std::uint64_t& out) {
    if (!v.is_number_unsigned()) return false;
    out = v.get<std::uint64_t>();
    return true;
}

// All four counts must be present and valid; a partial set gives no value, since zeros in the gaps
// would pass for real counts.
std::optional<queen_usage::Tokens> ledger_tokens(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    queen_usage::Tokens t;
    const std::pair<const char*, std::uint64_t*> counts[] = {
        {"input", &t.input}, {"cache_read", &t.cache_read}, {"cache_write", &t.cache_write}, {"output", &t.output}};
    for (const auto& [name, slot] : counts) {
        auto it = v.find(name);
        if (it == v.end() || !ledger_u64(*it, *slot)) return std::nullopt;
    }
    return t;
}

enum class LedgerShape { Missing, Rows, Damaged };

struct LedgerText {
    LedgerShape shape = LedgerShape::Missing;
    std::vector<Closed> rows;
};

// One bad row rejects the whole text. Skipping it would let the next write drop that row for good,
// whereas a rejected file is moved aside whole.
std::optional<std::vector<Closed>> ledger_parse(std::string_view text) {
    auto doc = parse_json(text);
    if (!doc || !doc->is_array()) return std::nullopt;
    std::vector<Closed> rows;
    rows.reserve(doc->size());
    for (const Json& v : *doc) {
        auto row = closed_from_json(v);
        if (!row) return std::nullopt;
        rows.push_back(std::move(*row));
    }
    return rows;
}

// The ledger as it stands: missing, its rows, or damaged (does not parse).
// A file that cannot be read is an error, and so is one above the bound: it
// may well be a good ledger, which must not be moved aside for its size.
Result<LedgerText> ledger_load(const fs::path& path) {
    auto bytes = state_file::read_file(path, kLedgerMostBytes);
    if (!bytes) {
        if (bytes.error().why == state_file::Unread::Why::TooLarge)
            return fail(Error(std::string(kLedgerTooLarge), path.string()));
        return fail(bytes.error().error);
    }
    // The outer result tells whether the read worked, the inner optional whether there was a file.
    // No file is a normal start with no rows.
    if (!*bytes) return LedgerText{};
    auto rows = ledger_parse(**bytes);
    if (!rows) return LedgerText{LedgerShape::Damaged, {}};
    return LedgerText{LedgerShape::Rows, std::move(*rows)};
}

// Holds an exclusive flock on the lock file beside the ledger.
class LedgerFileLock {
public:
    static Result<LedgerFileLock> take(const fs::path& file) {
        // O_CLOEXEC matters for the lock itself: a flock belongs to the open file description, so
        // a child that inherited the descriptor could keep it held after this process closes its
        // own. O_NOFOLLOW refuses a symbolic link at this name, and O_NONBLOCK keeps the open from
        // hanging on a FIFO.
        UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
        if (!fd) return fail(Error::from_errno(errno, file.string()));
        // Waits for as long as another holder keeps the lock; a signal that interrupts the wait
        // only starts it again.
        while (::flock(fd.get(), LOCK_EX) != 0) {
            if (errno != EINTR) return fail(Error::from_errno(errno, file.string()));
        }
        return LedgerFileLock(std::move(fd));
    }

private:
    explicit LedgerFileLock(UniqueFd fd) : m_fd(std::move(fd)) {}
    UniqueFd m_fd;  // closing it releases the lock
};

// Through the state files' one writer, so that its temporary carries the
// name the start-up sweep knows.
Status ledger_write(const fs::path& path, std::string_view bytes) {
    return state_file::write_atomic(path, bytes, {.mode = 0600});
}

}  // namespace

// Fields are checked in the order of the tables, so the first problem found is the one reported.
// Null counts as absent for an optional field but is a type error for a required one.
std::expected<SessionIn, std::string> SessionIn::from_json(const Json& value) {
    if (!value.is_object())
        return std::unexpected(fmt::format("invalid type: {}, expected struct SessionIn", command::describe_json_value(value)));
    SessionIn s;
    const std::pair<const char*, std::string*> required[] = {
        {"key", &s.key}, {"name", &s.name}, {"cwd", &s.cwd}, {"id", &s.id}};
    for (const auto& [name, slot] : required) {
        auto it = value.find(name);
        if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", name));
        if (!it->is_string())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string", command::describe_json_value(*it)));
        *slot = it->get<std::string>();
    }
    const std::pair<const char*, std::optional<std::string>*> optional[] = {
        {"role", &s.role}, {"spawned_by", &s.spawned_by}, {"host", &s.host}};
    for (const auto& [name, slot] : optional) {
        auto it = value.find(name);
        if (it == value.end() || it->is_null()) continue;
        if (!it->is_string())
            return std::unexpected(
                fmt::format("invalid type: {}, expected a string", command::describe_json_value(*it)));
        *slot = it->get<std::string>();
    }
    return s;
}

Json to_json(const Closed& row) {
    Json o = Json::object();
    o["key"] = row.key;
    o["name"] = row.name;
    o["role"] = row.role ? Json(*row.role) : Json(nullptr);
    o["spawned_by"] = row.spawned_by ? Json(*row.spawned_by) : Json(nullptr);
    o["cwd"] = row.cwd;
    o["proxy"] = row.proxy ? row.proxy->to_json() : Json(nullptr);
    o["tokens"] = row.tokens ? queen_usage::to_json(*row.tokens) : Json(nullptr);
    o["closed_at"] = row.closed_at;
    o["claude_id"] = row.claude_id;
    return o;
}

// The key and name are required. An absent cwd, claude_id or closed_at keeps its default, but null
// is refused for these three, while role, spawned_by, proxy and tokens accept it because to_json
// writes null for them.
std::optional<Closed> closed_from_json(const Json& v) {
    if (!v.is_object()) return std::nullopt;
    Closed row;
    if (!ledger_text(v, "key", row.key, true) || !ledger_text(v, "name", row.name, true)) return std::nullopt;
    if (!ledger_opt_text(v, "role", row.role) || !ledger_opt_text(v, "spawned_by", row.spawned_by))
        return std::nullopt;
    if (!ledger_text(v, "cwd", row.cwd, false) || !ledger_text(v, "claude_id", row.claude_id, false))
        return std::nullopt;
    if (auto it = v.find("proxy"); it != v.end() && !it->is_null()) {
        auto part = attach::Part::from_json(*it);
        if (!part) return std::nullopt;
        row.proxy = std::move(*part);
    }
    if (auto it = v.find("tokens"); it != v.end() && !it->is_null()) {
        row.tokens = ledger_tokens(*it);
        // Null tokens were let through above, so no value here means a malformed object, and the
        // row is rejected instead of passing as one without tokens.
        if (!row.tokens) return std::nullopt;
    }
    if (auto it = v.find("closed_at"); it != v.end() && !ledger_u64(*it, row.closed_at)) return std::nullopt;
    return row;
}

fs::path ledger_path() { return platform::app_data_dir() / "token-ledger.json"; }

// For readers that can go on without a ledger. A writer must use ledger_load instead: taking an
// unreadable file for an empty one would replace its rows with the single new one.
std::vector<Closed> ledger_read(const fs::path& path) {
    auto bytes = state_file::read_bytes(path, kLedgerMostBytes);
    if (!bytes || !*bytes) return {};
    auto rows = ledger_parse(**bytes);
    return rows ? std::move(*rows) : std::vector<Closed>{};
}

namespace {

Status ledger_add_locked(const fs::path& path, Closed row);

}  // namespace

Status ledger_add(const fs::path& path, Closed row) {
    // The mutex queues this process's threads, so at most one of them waits for the file lock,
    // which covers other processes.
    std::lock_guard lock(ledger_mutex());
    return save_failed(path.filename().string(), ledger_add_locked(path, std::move(row)));
}

namespace {

Status ledger_add_locked(const fs::path& path, Closed row) {
    // The folder comes first because the lock file is created inside it.
    TRY_VOID(nofollow::make_folders(path.parent_path()));
    // The lock sits on a file of its own because the write replaces the ledger through a
    // temporary; a lock on the old ledger would not hold back a process that opens the new one.
    TRY(auto held, LedgerFileLock::take(path.parent_path() / (path.filename().string() + ".lock")));
    // Loaded only once the lock is held, so a row added by another process in the meantime is not
    // overwritten.
    TRY(LedgerText current, ledger_load(path));
    // After a damaged load the rows are empty, so the new file starts with just this row. If the
    // move fails, the function returns before writing and the damaged file stays in place.
    if (current.shape == LedgerShape::Damaged) TRY_VOID(state_file::move_aside(path));
    std::vector<Closed>& rows = current.rows;
    std::erase_if(rows, [&](const Closed& r) { return r.key == row.key; });
    rows.push_back(std::move(row));
    // Rows closed in the same second keep their order, with the new row last among them.
    std::stable_sort(rows.begin(), rows.end(),
                     [](const Closed& a, const Closed& b) { return a.closed_at < b.closed_at; });
    // The oldest rows are at the front, so 1001 rows lose the first one. The size test also keeps
    // end() - kLedgerRows inside the vector.
    if (rows.size() > kLedgerRows) rows.erase(rows.begin(), rows.end() - kLedgerRows);
    Json doc = Json::array();
    for (const Closed& r : rows) doc.push_back(to_json(r));
    // What this app writes it must be able to read back.
    const std::string bytes = doc.dump();
    if (bytes.size() > kLedgerMostBytes) return fail(Error(std::string(kLedgerWouldGrow), path.string()));
    return ledger_write(path, bytes);
}

}  // namespace

// The number must open the name and end at something other than a letter or digit: "#12 fix" and
// "#12: fix" give 12, "#007" gives 7, and "#12b", "fix #12" and "#" give nothing.
std::optional<std::uint64_t> task_of(std::string_view name) {
    if (name.empty() || name.front() != '#') return std::nullopt;
    std::size_t end = 1;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == 1) return std::nullopt;
    if (end < name.size()) {
        std::size_t pos = end;
        // Decodes a whole character instead of testing a byte, so a letter outside ASCII right
        // after the digits also rules the number out.
        auto next = utf8::next(name, pos);
        if (next && utf8::is_alphanumeric(*next)) return std::nullopt;
    }
    std::uint64_t value = 0;
    for (std::size_t i = 1; i < end; ++i) {
        const auto digit = static_cast<std::uint64_t>(name[i] - '0');
        // Tests before multiplying, so the value cannot wrap. After 1844674407370955161 a final 5
        // passes, giving exactly UINT64_MAX, while a 6 lowers the limit to 1844674407370955160 and
        // the name has no task.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Sorts pointers, so the rows are neither copied nor reordered. The first row seen for a task is
// its newest and supplies the folder: #5 closed at 10 in /a, #7 at 20 in /c and #5 at 30 in /b
// give (5, /b), then (7, /c).
std::vector<std::pair<std::uint64_t, std::string>> ledger_tasks(const std::vector<Closed>& rows) {
    std::vector<const Closed*> newest;
    newest.reserve(rows.size());
    for (const Closed& r : rows) newest.push_back(&r);
    std::stable_sort(newest.begin(), newest.end(),
                     [](const Closed* a, const Closed* b) { return a->closed_at > b->closed_at; });
    std::vector<std::pair<std::uint64_t, std::string>> out;
    std::unordered_set<std::uint64_t> seen;
    for (const Closed* r : newest) {
        auto task = task_of(r->name);
        if (task && seen.insert(*task).second) out.emplace_back(*task, r->cwd);
    }
    return out;
}

std::uint64_t now_seconds() {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
    // A clock set before 1970 gives 0 instead of wrapping to a huge time that would sort as the
    // newest.
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

std::optional<queen_usage::Tokens> tokens_of(const SessionIn& session) {
    return queen_usage::session_tokens(queen_usage::SessionRef{.cwd = session.cwd, .id = session.id, .host = session.host});
}

namespace {

// The most each stored text of a row may hold. A folder is at most PATH_MAX;
// keys and ids are short tokens; a name is a title. With 1000 rows the ledger
// then stays near 12 MB even when every name is escaped control characters,
// far below the size a read accepts, so no series of closes can grow it to
// the point where it refuses.
constexpr std::size_t kMostIdBytes = 256;
constexpr std::size_t kMostNameBytes = 1024;
constexpr std::size_t kMostFolderBytes = 4096;

Status row_text_fits(std::string_view text, std::string_view what, std::size_t most) {
    // The limit is inclusive and counts bytes, so a name in a multi-byte script reaches it with
    // fewer characters.
    if (text.size() <= most) return {};
    return fail(fmt::format("The session's {} is longer than {} bytes, so its row was not added to the token ledger.",
                            what, most));
}

// A folder or id ends at a NUL where the system reads it, so one holding a
// NUL is refused before it is stored, as the session's working folder is.
Status row_fits(const SessionIn& session, const std::string& project) {
    TRY_VOID(nul_free(project, "folder"));
    TRY_VOID(nul_free(session.id, "conversation id"));
    TRY_VOID(nul_free(session.key, "session key"));
    TRY_VOID(row_text_fits(project, "project folder", kMostFolderBytes));
    TRY_VOID(row_text_fits(session.key, "key", kMostIdBytes));
    TRY_VOID(row_text_fits(session.id, "conversation id", kMostIdBytes));
    // An absent role or starter is measured as empty text and passes.
    TRY_VOID(row_text_fits(session.role.value_or(""), "role", kMostIdBytes));
    TRY_VOID(row_text_fits(session.spawned_by.value_or(""), "starter", kMostIdBytes));
    return row_text_fits(session.name, "name", kMostNameBytes);
}

}  // namespace

Status close_session(const fs::path& path, const SessionIn& session, const std::string& project) {
    // Checked before anything is read or locked, so a refused session leaves the ledger untouched.
    TRY_VOID(row_fits(session, project));
    Closed row;
    row.closed_at = now_seconds();
    row.tokens = tokens_of(session);
    row.proxy = attach::proxy_of(session.key);
    row.key = session.key;
    row.name = session.name;
    row.role = session.role;
    row.spawned_by = session.spawned_by;
    // The row stores the project folder, which ledger_tasks later returns, while the tokens above
    // were looked up with the session's own cwd. The two may differ.
    row.cwd = project;
    row.claude_id = session.id;
    return ledger_add(path, std::move(row));
}

}  // namespace corvex::token_account
