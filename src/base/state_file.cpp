/*
 * Saves, reads, sweeps and sets aside state files in two layers. The lower one works on paths and
 * descriptors: write_atomic fills a name from temporary_path and renames it over the target,
 * read_file opens, checks and reads through read_all, and move_aside renames a damaged file out of
 * the way. The upper one, load_store and save_store, builds on these and shares the process-wide
 * Seen, so that what a load found decides whether a later save may replace the file. The start-up
 * sweep deletes by name through is_temporary, which therefore has to keep matching what
 * temporary_path makes.
 */
#include "base/state_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/nul_text.hpp"
#include "base/unique_fd.hpp"
#include "base/json_parse.hpp"
#include "base/utf8.hpp"

namespace corvex::state_file {
namespace fs = std::filesystem;

namespace {

// Atomic, so threads saving at the same moment draw different numbers; the pid in the name keeps
// processes apart.
std::atomic<unsigned> g_counter{0};

// `name`: the file the person knows, not its temporary.
Status write_all(int fd, std::string_view bytes, const fs::path& path, std::string_view name) {
    if (auto w = fd_io::write_all(fd, bytes); !w)
        return fail(
            Error::sys(with_os_text(fmt::format("Could not save {}.", name), w.error()), w.error(), path.string()));
    return {};
}

}  // namespace

// A sibling of the target, because rename works only within one filesystem. For "data/state.json",
// pid 412 and counter 3 this gives "data/.state.json.tmp-412-3"; a bare "state.json" has no
// parent, so "." stands in.
fs::path temporary_path(const fs::path& target) {
    const fs::path dir = target.has_parent_path() ? target.parent_path() : fs::path(".");
    return dir / fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(), g_counter.fetch_add(1));
}

Status write_atomic(const fs::path& path, std::string_view bytes, WriteOptions options) {
    // The system calls below take c_str(), which ends at the first NUL, so a path holding one
    // would name another file.
    TRY_VOID(nul_free(path.native(), "path"));
    const fs::path dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
    const std::string name = path.filename().string();
    const fs::path tmp = temporary_path(path);

    // O_EXCL fails on a name that exists instead of writing into it. Past this point the temporary
    // is therefore this call's own, which is why `cleanup` is set up only after the open
    // succeeded.
    UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       options.mode));
    if (!fd) {
        int err = errno;
        return fail(Error::sys(with_os_text(fmt::format("Could not save {}.", name), err), err, tmp.string()));
    }
    auto cleanup = [&] { ::unlink(tmp.c_str()); };
    // The rename puts a new file in place of the old one, so the old file's mode is not carried
    // over and every save has to set it.
    if (::fchmod(fd.get(), options.mode) != 0) {
        // Copied before cleanup(), whose unlink may overwrite errno; the later failure branches do
        // the same.
        int err = errno;
        cleanup();
        return fail(Error::sys(with_os_text(fmt::format("Could not save {}.", name), err), err, tmp.string()));
    }
    if (auto st = write_all(fd.get(), bytes, tmp, name); !st) {
        cleanup();
        return st;
    }
    // Has to come before the rename: otherwise the new name could reach the disk ahead of the
    // data, and a crash would leave a short or empty target.
    if (::fsync(fd.get()) != 0) {
        int err = errno;
        cleanup();
        return fail(Error::sys(with_os_text(fmt::format("Could not save {}.", name), err), err, tmp.string()));
    }
    // Closed by hand because some filesystems report a failed write only at close, and a
    // destructor could not pass that on. release() gives up ownership first, so the descriptor is
    // not closed a second time even when close fails.
    if (::close(fd.release()) != 0) {
        int err = errno;
        cleanup();
        return fail(Error::sys(with_os_text(fmt::format("Could not save {}.", name), err), err, tmp.string()));
    }
    // Replaces the name in one step, so a reader opening it gets the whole old or the whole new
    // file. A link at `path` is itself replaced, not the file it points to; a folder there makes
    // the rename fail.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int err = errno;
        cleanup();
        return fail(Error::sys(with_os_text(fmt::format("Could not save {}.", name), err), err, path.string()));
    }
    // Make the rename itself durable; failure here loses nothing already written.
    UniqueFd dfd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dfd) ::fsync(dfd.get());
    return {};
}

Status write_json(const fs::path& path, const Json& doc, WriteOptions options) {
    std::string text = doc.dump(2);
    text.push_back('\n');
    return write_atomic(path, text, options);
}

std::expected<std::string, int> read_all(int fd, std::uintmax_t max_bytes) {
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal that arrives before any data is no failure of the file, so the read is
            // repeated.
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<size_t>(n));
        // Tested after the append, so `out` may briefly exceed the limit by up to one buffer. With
        // a limit of 10, ten bytes pass and eleven give EFBIG.
        if (max_bytes != 0 && out.size() > max_bytes) return std::unexpected(EFBIG);
    }
}

namespace {

// "64 KB", "16 MB", or the exact count of bytes.
std::string size_text(std::uintmax_t bytes) {
    // Megabytes first, since each multiple of a megabyte is also one of a kilobyte: 16777216 gives
    // "16 MB", 65536 gives "64 KB", 1500 gives "1500 bytes". Zero divides evenly by both and is
    // kept out, so it reads "0 bytes".
    if (bytes != 0 && bytes % (1u << 20) == 0) return fmt::format("{} MB", bytes >> 20);
    if (bytes != 0 && bytes % (1u << 10) == 0) return fmt::format("{} KB", bytes >> 10);
    return fmt::format("{} bytes", bytes);
}

// all_of is true for an empty range, so emptiness is tested apart; without that, a name with
// nothing where the pid belongs would pass as a temporary.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool token_hex(std::string_view s) {
    return s.size() == 32 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// sweep_folder deletes what this accepts, so each pattern is kept narrow. The two names without a
// leading dot come first, because the test for the dot turns the rest away.
bool is_temporary(std::string_view n) {
    if (n == "keys.json.tmp") return true;
    constexpr std::string_view kOldLedger = "token-ledger.json.";
    // The 4 is the length of ".tmp". Demanding more than prefix and suffix together leaves at
    // least one character between them and keeps the length below from wrapping:
    // "token-ledger.json.812.tmp" has 25 characters, 18 + 4 are fixed, and "812" is tested.
    if (n.size() > kOldLedger.size() + 4 && n.starts_with(kOldLedger) && n.ends_with(".tmp"))
        return all_digits(n.substr(kOldLedger.size(), n.size() - kOldLedger.size() - 4));
    if (n.size() < 3 || n.front() != '.') return false;
    // `at > 1` asks for at least one character between the leading dot and the marker. When the
    // tail does not fit, the name still goes on to the patterns below.
    if (auto at = n.rfind(".cloud-"); at != std::string_view::npos && at > 1 && token_hex(n.substr(at + 7))) return true;
    // The last ".tmp-" counts, as the target's own name may contain one. In
    // ".state.json.tmp-412-3" it is found at 11, `rest` is "412-3", and both halves are digits;
    // "412-3-9" fails on "3-9".
    if (auto at = n.rfind(".tmp-"); at != std::string_view::npos && at > 1) {
        std::string_view rest = n.substr(at + 5);
        auto dash = rest.find('-');
        return dash != std::string_view::npos && all_digits(rest.substr(0, dash)) && all_digits(rest.substr(dash + 1));
    }
    // ".notes.412.tmp" has the stem ".notes.412" and passes on "412". ".notes.tmp" is left alone:
    // the only dot in its stem is the leading one, at 0.
    if (n.ends_with(".tmp")) {
        std::string_view stem = n.substr(0, n.size() - 4);
        auto dot = stem.rfind('.');
        return dot != std::string_view::npos && dot > 1 && all_digits(stem.substr(dot + 1));
    }
    return false;
}

// An empty optional means no file; an existing empty file gives an empty string. Type and size are
// asked of the open descriptor, not of the path, so what was checked is what is read even if the
// name is replaced meanwhile.
std::expected<std::optional<std::string>, Unread> read_file(const fs::path& path, std::uintmax_t max_bytes,
                                                           Links links) {
    const std::string name = path.filename().string();
    auto refused = [&](std::string sentence, int err) {
        return std::unexpected(Unread{Unread::Why::NotAFile, Error(std::move(sentence), path.string()), err});
    };
    auto failed = [&](int err) {
        return std::unexpected(
            Unread{Unread::Why::Failed,
                   Error::sys(with_os_text(fmt::format("Could not read {}.", name), err), err, path.string()), err});
    };
    if (auto clean = nul_free(path.native(), "path"); !clean)
        return std::unexpected(Unread{Unread::Why::Failed, std::move(clean.error()), EINVAL});
    // O_NOCTTY keeps a terminal device at this name from becoming the process's controlling
    // terminal. O_NONBLOCK matters for the open alone, since regular files are read the same with
    // it.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    UniqueFd fd(::open(path.c_str(), flags));
    if (!fd) {
        const int err = errno;
        // A missing parent folder gives ENOENT too, so it also counts as a missing file.
        if (err == ENOENT) return std::optional<std::string>{};
        // O_NOFOLLOW concerns the last part of the path; links among the folders above it are
        // still followed. With Links::Follow, ELOOP means a real loop of links and is reported as
        // a failed read.
        if (err == ELOOP && links == Links::Refuse) {
            return refused(fmt::format("{} is a link, so it was not read.", name), err);
        }
        // A socket cannot be opened at all.
        if (err == ENXIO) return refused(fmt::format("{} is not a regular file, so it was not read.", name), 0);
        return failed(err);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    // A folder fails as reading it would.
    if (S_ISDIR(st.st_mode)) return failed(EISDIR);
    if (!S_ISREG(st.st_mode)) return refused(fmt::format("{} is not a regular file, so it was not read.", name), 0);
    auto too_large = [&] {
        return std::unexpected(
            Unread{Unread::Why::TooLarge,
                   Error(fmt::format("{} is larger than {}.", name, size_text(max_bytes)), path.string()), EFBIG});
    };
    // Turns a large file away before any of it is read; a size equal to the limit passes.
    if (static_cast<std::uintmax_t>(st.st_size) > max_bytes) return too_large();
    // The size is checked again while reading: the file may grow meanwhile,
    // and some files (those of /proc) tell no size at all.
    auto out = read_all(fd.get(), max_bytes);
    if (!out && out.error() == EFBIG) return too_large();
    if (!out) return failed(out.error());
    return std::optional<std::string>(std::move(*out));
}

Result<std::optional<std::string>> read_bytes(const fs::path& path, std::uintmax_t max_bytes, Links links) {
    auto read = read_file(path, max_bytes, links);
    if (!read) return fail(std::move(read.error().error));
    return std::move(*read);
}

namespace {

// Deep enough for every store's folders, and a bound on a tree grown by mistake.
constexpr int kSweepDepth = 8;

// Takes `dfd`.
std::size_t sweep_folder(int dfd, std::chrono::system_clock::time_point now, std::chrono::seconds age, int depth) {
    // Closes `dfd` on every way out, including the early returns.
    UniqueFd own(dfd);
    // fdopendir takes over the descriptor it is given and closedir closes it. The listing gets a
    // copy so that `dfd` stays open for the fstatat, unlinkat and openat calls below.
    const int copy = ::fcntl(dfd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return 0;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return 0;
    }
    // Names are gathered and the listing closed before anything is removed or entered: deleting
    // while reading a folder may upset the listing, and each level then holds one descriptor
    // during the recursion instead of two.
    std::vector<std::string> names;
    std::vector<std::string> folders;
    while (dirent* e = ::readdir(listing)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        // A folder with a temporary's name lands in `names` too, where the regular-file test
        // passes it over, so it is neither removed nor entered. Some filesystems report DT_UNKNOWN
        // for everything; such entries are kept as possible folders, and O_DIRECTORY in the openat
        // below sorts them out.
        if (is_temporary(n)) names.emplace_back(n);
        // npm's trees (the ACP bridges) hold no state file of ours.
        else if (depth < kSweepDepth && n != "node_modules" && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN))
            folders.emplace_back(n);
    }
    ::closedir(listing);
    std::size_t removed = 0;
    for (const auto& n : names) {
        struct stat st{};
        if (::fstatat(dfd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto changed = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
        // With an age of 60 seconds, a file changed 59 seconds ago stays. One dated in the future
        // gives a negative difference and stays as well.
        if (now - changed < age) continue;
        if (::unlinkat(dfd, n.c_str(), 0) == 0) ++removed;
    }
    for (const auto& n : folders) {
        // Never through a link: the sweep stays inside the folder it was given.
        const int sub = ::openat(dfd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub >= 0) removed += sweep_folder(sub, now, age, depth + 1);
    }
    return removed;
}

}  // namespace

// `dir` itself may be a link, unlike the folders below it. The time is taken once, so all levels
// measure age from the same moment.
std::size_t remove_stale_temporaries(const fs::path& dir, std::chrono::seconds age) {
    const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    return sweep_folder(dfd, std::chrono::system_clock::now(), age, 0);
}

Result<fs::path> move_aside(const fs::path& path) {
    TRY_VOID(nul_free(path.native(), "path"));
    const auto failed = [&](int err) {
        const std::string sentence = fmt::format("Could not move the damaged {} aside.", path.filename().string());
        return fail(Error::sys(with_os_text(sentence, err), err, path.string()));
    };
    std::vector<fs::path> names;
    // The suffix is appended to the whole name, extension included: "state.json.damaged", then
    // "state.json.damaged-2" up to "-5".
    for (std::size_t n = 1; n <= kKeptDamaged; ++n) {
        fs::path name = path;
        name += n == 1 ? std::string(".damaged") : fmt::format(".damaged-{}", n);
        names.push_back(std::move(name));
    }
    // The first free name; an earlier copy is never replaced.
    for (const auto& name : names) {
        // RENAME_NOREPLACE makes the test for a free name and the move one step, so another
        // process cannot slip a file in between. Only EEXIST leads to the next name; other errors
        // end the attempt.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, name.c_str(), RENAME_NOREPLACE) == 0) return name;
        if (errno != EEXIST) return failed(errno);
    }
    // Every name taken: the numbers keep the order of damage, so the oldest
    // (".damaged") goes, the rest move down one name and the newest is last.
    if (::unlink(names.front().c_str()) != 0 && errno != ENOENT) return failed(errno);
    // Runs from the oldest up, because each move frees the name the next one needs: "-2" becomes
    // ".damaged", "-3" becomes "-2", and so on until "-5" is free. Going the other way would meet
    // EEXIST at once. ENOENT is a gap in the row and is passed over.
    for (std::size_t n = 1; n < names.size(); ++n)
        if (::renameat2(AT_FDCWD, names[n].c_str(), AT_FDCWD, names[n - 1].c_str(), RENAME_NOREPLACE) != 0 &&
            errno != ENOENT)
            return failed(errno);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, names.back().c_str(), RENAME_NOREPLACE) != 0)
        return failed(errno);
    return names.back();
}

Result<Loaded> read_json(const fs::path& path, ReadOptions options) {
    Loaded out;
    // Only a regular file that is too large counts as damaged; a link or a
    // pipe in its place is refused and left where it is.
    auto bytes = read_file(path, options.max_bytes, Links::Refuse);
    // TooLarge passes through with `doc` left empty and so joins the unparsable files below.
    if (!bytes && bytes.error().why != Unread::Why::TooLarge) return fail(std::move(bytes.error().error));
    std::optional<Json> doc;
    if (bytes) {
        // `out` still says Missing here. An empty file does go to the parser, whereas load_store
        // counts it as missing.
        if (!*bytes) return out;
        if (auto parsed = parse_json(**bytes)) doc = std::move(*parsed);
    }
    if (!doc) {
        out.state = ReadState::Damaged;
        // When the move fails, TRY makes the whole read fail, so a caller that asked for the move
        // does not get Damaged while the file is still in place.
        if (options.move_damaged) {
            TRY(out.moved_to, move_aside(path));
        }
        return out;
    }
    out.state = ReadState::Loaded;
    out.doc = std::move(doc);
    return out;
}

}  // namespace corvex::state_file

namespace corvex::state_file {

namespace {

// What the loads and saves of this process know of the stores' files, by
// name: which any of them looked at, which a load left unread, and which
// were set aside where no page heard of it yet.
class Seen {
public:
    // One instance for the process, shared by all stores. Each method locks for itself, so a
    // sequence such as looked() followed by unread() is not one step.
    static Seen& get() {
        static Seen seen;
        return seen;
    }
    // Whether a load or a save looked at the file before; marks it.
    bool looked(const fs::path& file) {
        std::lock_guard lock(m_mutex);
        // insert().second is true for a new entry, hence the negation. lexically_normal makes
        // "a/./b.json" and "a/b.json" one key, but it resolves no links, and a relative and an
        // absolute path to one file stay two keys.
        return !m_looked.insert(file.lexically_normal()).second;
    }
    void unlook(const fs::path& file) {
        std::lock_guard lock(m_mutex);
        m_looked.erase(file.lexically_normal());
    }
    void mark_unread(const fs::path& file, bool unread) {
        std::lock_guard lock(m_mutex);
        if (unread) m_unread.insert(file.lexically_normal());
        else m_unread.erase(file.lexically_normal());
    }
    bool unread(const fs::path& file) {
        std::lock_guard lock(m_mutex);
        return m_unread.contains(file.lexically_normal());
    }
    void keep_note(const fs::path& file, Stored aside) {
        std::lock_guard lock(m_mutex);
        m_notes.insert_or_assign(file.lexically_normal(), std::move(aside));
    }
    // Hands a note out once: it is erased here, so a second page load does not repeat it.
    std::optional<Stored> take_note(const fs::path& file) {
        std::lock_guard lock(m_mutex);
        auto it = m_notes.find(file.lexically_normal());
        if (it == m_notes.end()) return std::nullopt;
        Stored out = std::move(it->second);
        m_notes.erase(it);
        return out;
    }

private:
    std::mutex m_mutex;
    std::set<fs::path> m_looked;
    std::set<fs::path> m_unread;
    std::map<fs::path, Stored> m_notes;
};

// Why a file was not read, for a sentence: "it is a link", "Permission denied (os error 13)".
std::string why_unread(const Unread& u) {
    // read_file sets ELOOP for a link and 0 for other things that are no regular file.
    if (u.why == Unread::Why::NotAFile) return u.os_error == ELOOP ? "it is a link" : "it is not a regular file";
    // "errno 13: Permission denied", as the save sentences put it.
    std::string text = with_os_text("x", u.os_error);
    // Cuts three characters in front and one behind, which fits a text shaped "x (...)": "x (ab)"
    // gives "ab". This has to change along with the form with_os_text produces.
    return text.size() > 4 ? text.substr(3, text.size() - 4) : text;
}

// A validator's sentence inside another one: no final full stop, cut short.
std::string reason_text(std::string_view sentence) {
    std::string out = utf8::first_chars(sentence, 160);
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    return out;
}

bool still_there(const fs::path& file) {
    std::error_code ec;
    // Looks at the name itself, so a link that points nowhere still counts as there.
    auto status = fs::symlink_status(file, ec);
    // When it cannot even be looked at, it may well be there.
    return ec ? ec != std::errc::no_such_file_or_directory : fs::exists(status);
}

// Whether the bytes are no good store: not UTF-8 or failing the check; the reason.
std::optional<std::string> damage_of(std::string_view text, const StoreOptions& options) {
    // Tested first, so a store's check is handed valid UTF-8 only. Without a check, any valid text
    // is good.
    if (!utf8::valid(text)) return std::string("it is not UTF-8 text");
    if (options.check) {
        if (auto checked = options.check(text); !checked) return reason_text(checked.error().message);
    }
    return std::nullopt;
}

// Moves a damaged file aside; the load's answer either way.
std::string name_of(const fs::path& path, const StoreOptions& options) {
    return options.name.empty() ? path.filename().string() : options.name;
}

Stored set_aside(const fs::path& path, const StoreOptions& options, std::string_view reason) {
    const std::string name = name_of(path, options);
    auto moved = move_aside(path);
    if (!moved) {
        // The damaged file is still in place, so the mark makes save_store refuse to write over
        // it. After a successful move the name is free and the mark is cleared.
        Seen::get().mark_unread(path, true);
        return Stored{.found = Found::Unread,
                      .text = {},
                      .moved_to = {},
                      .note = fmt::format("{} could not be used ({}) and could not be set aside ({}), so it was left "
                                          "as it is; nothing is saved over it.",
                                          name, reason, reason_text(moved.error().message))};
    }
    Seen::get().mark_unread(path, false);
    return Stored{.found = Found::SetAside,
                  .text = {},
                  .moved_to = *moved,
                  .note = fmt::format("{} could not be used ({}), so it was set aside as {}.", name, reason,
                                      moved->filename().string())};
}

// `when` is spliced into the sentence and brings its own leading space: " when it was loaded", or
// nothing.
std::unexpected<Error> not_replaced(const fs::path& path, const StoreOptions& options, std::string_view when) {
    return fail(fmt::format("{} was not replaced: it could not be read{}, and saving now would lose what it holds. "
                            "Make it readable or move it aside, then load it again.",
                            name_of(path, options), when),
                path.string());
}

}  // namespace

Stored load_store(const fs::path& path, const StoreOptions& options) {
    (void)Seen::get().looked(path);
    auto read = read_file(path, options.max_bytes, Links::Refuse);
    Stored out;
    if (!read && read.error().why == Unread::Why::TooLarge) {
        out = set_aside(path, options, fmt::format("it is larger than {}", size_text(options.max_bytes)));
    } else if (!read) {
        Seen::get().mark_unread(path, true);
        out = Stored{.found = Found::Unread,
                     .text = {},
                     .moved_to = {},
                     .note = fmt::format("{} could not be read ({}), so it was left as it is; nothing is saved over it "
                                         "until it can be read.",
                                         name_of(path, options), why_unread(read.error()))};
    } else if (!*read || (*read)->empty()) {
        // Nothing is left to lose here, so an earlier unread mark goes and saving works again once
        // the person has moved the file away.
        Seen::get().mark_unread(path, false);
        // Set aside where no page heard of it: this page load says so.
        if (options.reader == Reader::Page) {
            // The answer is then the earlier SetAside with its note and place, although the name
            // is missing now.
            if (auto earlier = Seen::get().take_note(path)) return std::move(*earlier);
        }
        return out;
    } else if (auto damage = damage_of(**read, options)) {
        out = set_aside(path, options, *damage);
    } else {
        Seen::get().mark_unread(path, false);
        out.found = Found::Good;
        out.text = std::move(**read);
        return out;
    }
    // An Unread result needs no note kept: the file is still there, and the next page load meets
    // it itself.
    if (out.found == Found::SetAside && options.reader == Reader::Inside) Seen::get().keep_note(path, out);
    return out;
}

Status save_store(const fs::path& path, std::string_view bytes, const StoreOptions& options, WriteOptions write) {
    const std::string name = name_of(path, options);
    std::error_code ec;
    // looked() asks and marks in one call, so this branch is for the first save of a file that no
    // load came before.
    if (!Seen::get().looked(path)) {
        // No load of this process looked: what is there is checked before it goes.
        auto read = read_file(path, options.max_bytes, Links::Refuse);
        // A folder cannot be replaced: the rename says so.
        if (!read && read.error().why != Unread::Why::TooLarge && !fs::is_directory(path, ec)) {
            // Takes the mark back, so that the next save makes this full check again instead of
            // the lighter one further down.
            Seen::get().unlook(path);
            return not_replaced(path, options, "");
        }
        // Stays empty for a missing, empty or good file and for a folder; the save then goes
        // straight to the write.
        std::optional<std::string> damage;
        if (!read && read.error().why == Unread::Why::TooLarge)
            damage = fmt::format("it is larger than {}", size_text(options.max_bytes));
        else if (read && *read && !(*read)->empty())
            damage = damage_of(**read, options);
        if (damage) {
            Stored aside = set_aside(path, options, *damage);
            if (aside.found != Found::SetAside) {
                Seen::get().unlook(path);
                return fail(fmt::format("{} was not replaced: what it holds could not be used, and it could not be "
                                        "set aside either.",
                                        name),
                            path.string());
            }
            // The page hears of it at its next load.
            Seen::get().keep_note(path, std::move(aside));
        }
    } else if (Seen::get().unread(path) && still_there(path)) {
        // Once the person has removed the unread file, still_there is false and the save goes on
        // through the branch below.
        return not_replaced(path, options, " when it was loaded");
    } else {
        // Read once, but what is there now may be a pipe or a file without access.
        UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
        struct stat st{};
        // errno is read right after the open, before another call can change it. Only access and
        // type are tested here, not the content; a folder passes so that the rename reports it.
        const bool missing = !fd && errno == ENOENT;
        if (!missing && (!fd || ::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))))
            return not_replaced(path, options, "");
    }
    TRY_VOID(save_failed(name, write_atomic(path, bytes, write)));
    // Reached only after a successful write, as TRY_VOID returns on failure; the file now holds
    // what this process wrote.
    Seen::get().mark_unread(path, false);
    return {};
}

}  // namespace corvex::state_file
