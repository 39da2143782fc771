/*
 * Keeps each session's record and the undo folder on disk, and turns both kinds of record into
 * JSON and back. A load goes from a checked session id to a path, a bounded read, a strict parse
 * and then the typed readers; a save runs the other way and ends in a rename over the old file.
 * Readers pass errors up as plain text, and load answers an unreadable record with a fresh one.
 * Every path is built on one process-wide folder, so init_at must have been given a data folder
 * before anything here can load or save.
 */
#include "review/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/random_token.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "command/call.hpp"
#include "platform/nofollow.hpp"

namespace corvex::review {
namespace {

std::mutex g_store_dir_mutex;
std::optional<fs::path> g_store_dir;  // set once, guarded by g_store_dir_mutex

std::string store_os_text(int err) { return std::error_code(err, std::generic_category()).message(); }

using StoreUnreadable = std::unexpected<std::string>;

// Readers of one member by the reading rules. `need` makes absence an error.
struct StoreMembers {
    // Held by reference, so the parsed document must outlive this reader; the from_json functions
    // use it only within their own call.
    const Json& obj;

    // Null means the key is absent; a JSON null comes back as a real pointer. The readers below
    // depend on that difference.
    const Json* get(const char* key) const {
        auto it = obj.find(key);
        return it == obj.end() ? nullptr : &*it;
    }
    std::expected<std::string, std::string> text(const char* key) const {
        const Json* v = get(key);
        if (!v) return StoreUnreadable(std::string("missing field `") + key + "`");
        if (!v->is_string()) return StoreUnreadable(std::string("invalid type for `") + key + "`");
        return v->get<std::string>();
    }
    // An absent key and an explicit null both read as none, matching store_opt, which writes none
    // as null. Any other non-string is an error.
    std::expected<std::optional<std::string>, std::string> opt_text(const char* key) const {
        const Json* v = get(key);
        if (!v || v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) return StoreUnreadable(std::string("invalid type for `") + key + "`");
        return std::optional<std::string>(v->get<std::string>());
    }
    // Takes only what the parser holds as an unsigned integer, so -1 and 2.5 are refused. The
    // range is checked at 64 bits before the cast: for a 32-bit N, 4294967295 passes and
    // 4294967296 is an error instead of wrapping to 0.
    template <class N>
    std::expected<std::optional<N>, std::string> opt_num(const char* key) const {
        const Json* v = get(key);
        if (!v || v->is_null()) return std::optional<N>{};
        if (!v->is_number_unsigned() || v->get<std::uint64_t>() > std::numeric_limits<N>::max())
            return StoreUnreadable(std::string("invalid value for `") + key + "`");
        return std::optional<N>(static_cast<N>(v->get<std::uint64_t>()));
    }
    // opt_num gives none for both an absent key and a null, so absence is tested first; a none
    // after that can only be a null, reported as a wrong type.
    template <class N>
    std::expected<N, std::string> num(const char* key) const {
        if (!get(key)) return StoreUnreadable(std::string("missing field `") + key + "`");
        auto r = opt_num<N>(key);
        if (!r) return StoreUnreadable(r.error());
        if (!*r) return StoreUnreadable(std::string("invalid type for `") + key + "`");
        return **r;
    }
    // Stricter than opt_num: only an absent key gives none, and an explicit null is a type error.
    std::expected<std::optional<bool>, std::string> opt_bool(const char* key) const {
        const Json* v = get(key);
        if (!v) return std::optional<bool>{};
        if (!v->is_boolean()) return StoreUnreadable(std::string("invalid type for `") + key + "`");
        return std::optional<bool>(v->get<bool>());
    }
    std::expected<bool, std::string> flag(const char* key) const {
        auto r = opt_bool(key);
        if (!r) return StoreUnreadable(r.error());
        if (!*r) return StoreUnreadable(std::string("missing field `") + key + "`");
        return **r;
    }
    // One item that is not a string fails the whole list, so a caller never gets a shortened one.
    // Without `need` an absent key is an empty list, but a null is still an error.
    std::expected<std::vector<std::string>, std::string> texts(const char* key, bool need) const {
        const Json* v = get(key);
        if (!v) {
            if (need) return StoreUnreadable(std::string("missing field `") + key + "`");
            return std::vector<std::string>{};
        }
        if (!v->is_array()) return StoreUnreadable(std::string("invalid type for `") + key + "`");
        std::vector<std::string> out;
        for (const auto& item : *v) {
            if (!item.is_string()) return StoreUnreadable(std::string("invalid type in `") + key + "`");
            out.push_back(item.get<std::string>());
        }
        return out;
    }
};

// Evaluates `expr` once, returns its error from the enclosing function, or moves its value into
// `decl`, which may be a new variable or an existing member. It expands to several statements, so
// it needs a braced block around it and cannot be the sole body of an `if` or `for`. The line
// number in the temporary's name lets one scope hold many uses, one to a line.
#define REVIEW_READ(decl, expr)                            \
    auto CORVEX_CONCAT(review_r_, __LINE__) = (expr);      \
    if (!CORVEX_CONCAT(review_r_, __LINE__))               \
        return StoreUnreadable(CORVEX_CONCAT(review_r_, __LINE__).error()); \
    decl = std::move(*CORVEX_CONCAT(review_r_, __LINE__))

Json store_opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
template <class N>
Json store_opt_num(const std::optional<N>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// The callback only sets a flag, so parsing runs to its end and a syntax error is reported ahead
// of a repeated key. A repeated key refuses the text because choosing one of its two values would
// be a guess.
std::expected<Json, std::string> store_parse(std::string_view text) {
    bool repeated = false;
    JsonParseOptions options;
    options.on_repeated_key = [&](std::string_view, std::string_view) { repeated = true; };
    auto doc = parse_json(text, options);
    if (!doc) return StoreUnreadable(doc.error().message);
    if (repeated) return StoreUnreadable("a key is given twice");
    return std::move(*doc);
}

}  // namespace

Json Turn::to_json() const {
    Json j = Json::object();
    j["n"] = n;
    j["start"] = start;
    j["end"] = store_opt(end);
    j["started"] = started;
    j["ended"] = store_opt_num(ended);
    j["files"] = store_opt_num(files);
    j["add"] = store_opt_num(add);
    j["del"] = store_opt_num(del);
    j["outside"] = store_opt_num(outside);
    j["touched"] = touched;
    j["uncertain"] = uncertain;
    return j;
}

// Fields are read in order and the first bad one decides the error. `touched` and `uncertain` may
// be absent, giving an empty list and false; `n`, `start` and `started` must be there.
std::expected<Turn, std::string> Turn::from_json(const Json& v) {
    if (!v.is_object()) return StoreUnreadable("a turn is not an object");
    StoreMembers m{v};
    Turn t;
    REVIEW_READ(t.n, m.num<std::uint32_t>("n"));
    REVIEW_READ(t.start, m.text("start"));
    REVIEW_READ(t.end, m.opt_text("end"));
    REVIEW_READ(t.started, m.num<std::uint64_t>("started"));
    REVIEW_READ(t.ended, m.opt_num<std::uint64_t>("ended"));
    REVIEW_READ(t.files, m.opt_num<std::uint32_t>("files"));
    REVIEW_READ(t.add, m.opt_num<std::uint32_t>("add"));
    REVIEW_READ(t.del, m.opt_num<std::uint32_t>("del"));
    REVIEW_READ(t.outside, m.opt_num<std::uint32_t>("outside"));
    REVIEW_READ(t.touched, m.texts("touched", false));
    REVIEW_READ(auto uncertain, m.opt_bool("uncertain"));
    t.uncertain = uncertain.value_or(false);
    return t;
}

Json Index::to_json() const {
    Json j = Json::object();
    j["id"] = id;
    j["root"] = root;
    // Left out when none, unlike `base`, which is written as null; from_json reads both forms as
    // none.
    if (host) j["host"] = *host;
    Json list = Json::array();
    for (const auto& t : turns) list.push_back(t.to_json());
    j["turns"] = std::move(list);
    j["base"] = store_opt(base);
    j["next"] = next;
    j["loose"] = loose;
    return j;
}

std::expected<Index, std::string> Index::from_json(const Json& v) {
    if (!v.is_object()) return StoreUnreadable("the record is not an object");
    StoreMembers m{v};
    Index x;
    REVIEW_READ(x.id, m.text("id"));
    REVIEW_READ(x.root, m.text("root"));
    REVIEW_READ(x.host, m.opt_text("host"));
    const Json* turns = m.get("turns");
    if (!turns) return StoreUnreadable("missing field `turns`");
    if (!turns->is_array()) return StoreUnreadable("invalid type for `turns`");
    // One bad turn refuses the whole record, which load then moves aside, rather than dropping
    // that turn silently.
    for (const auto& t : *turns) {
        REVIEW_READ(auto turn, Turn::from_json(t));
        x.turns.push_back(std::move(turn));
    }
    REVIEW_READ(x.base, m.opt_text("base"));
    REVIEW_READ(auto next, m.opt_num<std::uint32_t>("next"));
    x.next = next.value_or(0);
    REVIEW_READ(x.loose, m.texts("loose", false));
    return x;
}

Index Index::fresh(std::string id) {
    Index x;
    x.id = std::move(id);
    return x;
}

// The optional members are omitted when none, while `prev` and `now` are always written, since
// from_json requires both.
Json Undo::to_json() const {
    Json j = Json::object();
    j["abs"] = abs;
    if (host) j["host"] = *host;
    j["prev"] = prev;
    j["now"] = now;
    j["at"] = at;
    if (root) j["root"] = *root;
    if (path) j["path"] = *path;
    if (mode) j["mode"] = *mode;
    return j;
}

std::expected<Undo, std::string> Undo::from_json(const Json& v) {
    if (!v.is_object()) return StoreUnreadable("the undo record is not an object");
    StoreMembers m{v};
    Undo u;
    REVIEW_READ(u.abs, m.text("abs"));
    REVIEW_READ(u.host, m.opt_text("host"));
    REVIEW_READ(u.prev, m.flag("prev"));
    REVIEW_READ(u.now, m.flag("now"));
    REVIEW_READ(u.at, m.num<std::uint64_t>("at"));
    REVIEW_READ(u.root, m.opt_text("root"));
    REVIEW_READ(u.path, m.opt_text("path"));
    REVIEW_READ(u.mode, m.opt_num<std::uint32_t>("mode"));
    return u;
}

Json FileChange::to_json() const {
    Json j = Json::object();
    j["path"] = path;
    j["status"] = status;
    j["add"] = add;
    j["del"] = del;
    j["binary"] = binary;
    j["special"] = special;
    j["own"] = own;
    return j;
}

std::expected<Index, std::string> parse_index(std::string_view text) {
    REVIEW_READ(auto doc, store_parse(text));
    return Index::from_json(doc);
}

std::expected<Undo, std::string> parse_undo(std::string_view text) {
    REVIEW_READ(auto doc, store_parse(text));
    return Undo::from_json(doc);
}

// Gives one line without spaces between tokens. Bytes that are not valid UTF-8 become the
// replacement character; the library's default handler would throw on them.
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Neither load nor save takes this lock, so a caller can hold it across both. Two overlapping
// rounds of load, change and save on one session would otherwise lose the earlier change. It is
// not recursive.
std::mutex& store_lock() {
    static std::mutex lock;
    return lock;
}

void init(const command::Host& app) { init_at(app.data_dir()); }

// Without a data folder the current setting stays. A different folder replaces the earlier one,
// and the same folder returns early without touching the disk. A failure to make the folders is
// not reported here; undo_dir makes them again and does report it.
void init_at(const std::optional<fs::path>& data_dir) {
    std::lock_guard lock(g_store_dir_mutex);
    if (!data_dir) return;
    // The folder of the app that calls, not the first one seen: a folder kept
    // from an app that has ended, and removed with it, fails every later write.
    const fs::path folder = *data_dir / "review";
    if (g_store_dir == folder) return;
    (void)nofollow::make_folders(folder / "undo", 0700);
    g_store_dir = folder;
}

// Returns a copy, so the mutex is not held while the caller works with the path.
Result<fs::path> dir() {
    std::lock_guard lock(g_store_dir_mutex);
    if (!g_store_dir) return fail("review store not ready");
    return *g_store_dir;
}

// The id becomes a file name, so only ASCII letters, digits, '-' and '_' pass, 1 to 128 of them.
// "../x" fails at its first character, which keeps every record directly inside the store folder.
Result<std::string> safe_id(std::string_view id) {
    if (id.empty() || id.size() > 128) return fail("bad session id");
    for (char c : id)
        if (!(text::is_ascii_alnum(c) || c == '-' || c == '_')) return fail("bad session id");
    return std::string(id);
}

Result<fs::path> index_path(std::string_view id) {
    TRY(const fs::path folder, dir());
    TRY(const std::string checked, safe_id(id));
    return folder / (checked + ".json");
}

// An error comes only from index_path: no folder set, or a bad id. Whatever goes wrong with the
// file itself ends in a fresh record, so callers need no separate case for a new session.
Result<Index> load(std::string_view id) {
    TRY(const fs::path path, index_path(id));
    auto bytes = state_file::read_file(path, kMaxRecordBytes);
    if (!bytes) {
        // Too large: kept for a look, so the next save cannot overwrite its turns.
        if (bytes.error().why == state_file::Unread::Why::TooLarge) (void)state_file::move_aside(path);
        return Index::fresh(std::string(id));
    }
    if (!*bytes) return Index::fresh(std::string(id));
    auto index = parse_index(**bytes);
    if (!index) {
        // Kept for a look rather than overwritten by the next save.
        (void)state_file::move_aside(path);
        return Index::fresh(std::string(id));
    }
    return std::move(*index);
}

Status save(const Index& index) {
    TRY(const fs::path path, index_path(index.id));
    std::string bytes;
    try {
        bytes = compact(index.to_json());
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    // Uses the same limit as load, which would move a larger record aside. Checked before any
    // write, so the previous record stays in place.
    if (bytes.size() > kMaxRecordBytes) return fail("The turn review's record is too large to save.");
    return write_atomic(path, bytes, std::nullopt);
}

Result<fs::path> undo_dir() {
    TRY(const fs::path folder, dir());
    const fs::path undo = folder / "undo";
    TRY_VOID(nofollow::make_folders(undo, 0700));
    return undo;
}

// The temporary file sits in the target's own folder, so the rename stays within one file system
// and readers see the whole old file or the whole new one. For "/d/a.json" it is
// "/d/.a.json.cloud-" plus a random token. The mode is 0600 unless `permissions_from` can be read.
Status write_atomic(const fs::path& path, std::string_view bytes, const std::optional<fs::path>& permissions_from) {
    std::string name = path.filename().string();
    if (name.empty() || !utf8::valid(name)) name = "f";
    const fs::path temp = path.parent_path() / ("." + name + ".cloud-" + random_token());
    {
        UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd) return fail(store_os_text(errno));
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                // Saved first, because unlink may change errno.
                const int err = errno;
                ::unlink(temp.c_str());
                return fail(store_os_text(err));
            }
            // A write may take fewer bytes than asked: if 4 of 10 go out, the next round starts at
            // offset 4 with 6 left.
            done += static_cast<std::size_t>(n);
        }
        if (permissions_from) {
            struct stat st {};
            // The mask drops the file type bits, so 0100644 gives 0644.
            if (::stat(permissions_from->c_str(), &st) == 0) (void)::fchmod(fd.get(), st.st_mode & 07777);
        }
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return fail(store_os_text(err));
    }
    return {};
}

// O_EXCL makes this fail when the name already exists, even as a dangling link, so it never
// overwrites. The mode is set again after opening because the umask can take bits away from the
// one given to open.
Status private_file(const fs::path& path, std::string_view bytes) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return fail(store_os_text(errno));
    (void)::fchmod(fd.get(), 0600);
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(store_os_text(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::uint64_t now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    // A clock set before 1970 gives 0 rather than a huge unsigned number.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

namespace testing {
// Until init_at runs again, dir and all that builds on it fail with "review store not ready".
void reset_dir() {
    std::lock_guard lock(g_store_dir_mutex);
    g_store_dir.reset();
}
}  // namespace testing

}  // namespace corvex::review
#undef REVIEW_READ
