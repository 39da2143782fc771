/*
 * Carries one update record through its phases, on disk, so that separate runs of the app can hand
 * the update over to each other. `keep` copies the app and arms the record, `spawn_watch` starts
 * the watcher from that copy, `at_start` and `quitting` note the new version's start and exit, and
 * `confirm` yields the one report and deletes the copy. The start, exit and report steps load the
 * record once without a lock, to leave the disk untouched when there is none, and again under the
 * guard lock, since another process may have changed it in between. A step that finds an
 * unexpected phase or version leaves the record alone.
 */
#include "app/update_guard.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/call.hpp"
#include "command/registry.hpp"
#include "platform/nofollow.hpp"
#include "platform/platform.hpp"
#include "platform/process.hpp"

namespace corvex::update_guard {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kRecord = "guard.json";
constexpr std::string_view kGuardLock = "guard.lock";
constexpr std::string_view kRestoreLock = "restore.lock";
constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

// Components without the empty one a trailing slash leaves and without ".".
std::vector<std::string> parts(const fs::path& p) {
    std::vector<std::string> out;
    for (const auto& c : p) {
        if (!c.empty() && c != ".") out.push_back(c.string());
    }
    return out;
}

// `beneath` compares components as written, so "/d/update/kept/../../x" would pass as lying under
// "/d/update/kept". `load` therefore refuses a path with ".." before it relies on that comparison.
bool has_parent_ref(const fs::path& p) {
    for (const auto& c : p) {
        if (c == "..") return true;
    }
    return false;
}

// Compares whole components, not characters: "/d/update/kept/Corvex.app" lies beneath
// "/d/update/kept", while "/d/update/kept2" does not. A path equal to the folder counts as beneath
// it. The size test comes first because `std::equal` would otherwise read past the end of the
// shorter path.
bool beneath(const fs::path& path, const fs::path& folder) {
    auto p = parts(path), f = parts(folder);
    return f.size() <= p.size() && std::equal(f.begin(), f.end(), p.begin());
}

// The last real component (not the root, not ".."), as text.
std::optional<std::string> last_component(const fs::path& p) {
    // Taking the relative path drops the root, so "/" has no component and gives none, while
    // "/Applications/Corvex.app/" gives "Corvex.app".
    auto ps = parts(p.relative_path());
    if (ps.empty() || ps.back() == "..") return std::nullopt;
    return ps.back();
}

std::optional<fs::path> parent_folder(const fs::path& p) {
    if (!last_component(p)) return std::nullopt;
    fs::path parent = p.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent;
}

Error fs_error(int err, const fs::path& path) { return Error::from_errno(err, path.string()); }

// Holds an exclusive lock on a lock file of the guard folder, waiting for it;
// without the file or the lock the work goes on unlocked.
class Held {
public:
    Held(const fs::path& data, std::string_view name) {
        if (auto fd = lock_file(data, name)) {
            int r;
            do {
                // The wait can be broken off by a signal, so EINTR starts it again. Only a lock
                // that was really taken keeps its descriptor in the member; closing that
                // descriptor in the destructor releases the lock.
                r = ::flock(fd->get(), LOCK_EX);
            } while (r != 0 && errno == EINTR);
            if (r == 0) m_fd = std::move(*fd);
        }
    }

private:
    UniqueFd m_fd;
};

// A missing key and null both give none without an error. A wrong type also gives none but sets
// `bad`, which is never cleared here, so the caller can read several keys and test the flag once.
std::optional<std::string> optional_text(const Json& doc, const char* key, bool& bad) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return std::nullopt;
    if (!it->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return it->get<std::string>();
}

Status copy_file_contents(const fs::path& from, const fs::path& to) {
    UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return fail(fs_error(errno, from));
    struct stat st{};
    if (::fstat(in.get(), &st) != 0) return fail(fs_error(errno, from));
    // A folder can be opened read-only without an error, so it is refused here. A link that points
    // to a folder arrives here too, because `copy_rec` sends links this way and the open follows
    // them.
    if (S_ISDIR(st.st_mode)) return fail(fs_error(EISDIR, from));
    const mode_t mode = st.st_mode & 07777;
    UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!out) return fail(fs_error(errno, to));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(fs_error(errno, from));
        }
        if (n == 0) break;
        if (auto w = fd_io::write_all(out.get(), std::string_view(buf, static_cast<size_t>(n))); !w)
            return fail(fs_error(w.error(), to));
    }
    // The mode given to `open` is cut by the umask and ignored for a file that already exists.
    // With umask 022 a 0775 program would arrive as 0755; setting the mode on the open descriptor
    // restores the exact bits.
    if (::fchmod(out.get(), mode) != 0) return fail(fs_error(errno, to));
    return {};
}

}  // namespace

std::string_view phase_name(Phase phase) {
    switch (phase) {
    case Phase::Armed: return "armed";
    case Phase::Started: return "started";
    case Phase::Quit: return "quit";
    case Phase::RollingBack: return "rolling_back";
    case Phase::RolledBack: return "rolled_back";
    case Phase::Reported: return "reported";
    }
    // Reached only by a value outside the enumerators, since the switch returns for each of them.
    return "armed";
}

// Goes through `phase_name`, so the two directions cannot disagree on spelling. A new phase must
// also be added to this list, or a record saved in it would be refused when read back.
std::optional<Phase> phase_from(std::string_view name) {
    for (Phase p : {Phase::Armed, Phase::Started, Phase::Quit, Phase::RollingBack, Phase::RolledBack,
                    Phase::Reported}) {
        if (phase_name(p) == name) return p;
    }
    return std::nullopt;
}

Result<Json> Guard::to_json() const {
    // A POSIX path is raw bytes, while JSON text must be UTF-8. Refusing here makes `save` fail
    // before it writes anything, so the earlier record stays.
    if (!utf8::valid(target.native()) || !utf8::valid(kept.native())) return fail(std::string(kInvalidPath));
    auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
    Json j = Json::object();
    j["from"] = from;
    j["to"] = to;
    j["target"] = target.string();
    j["kept"] = kept.string();
    j["phase"] = std::string(phase_name(phase));
    j["pid"] = pid ? Json(*pid) : Json(nullptr);
    j["why"] = opt(why);
    j["skip"] = opt(skip);
    j["attach"] = attach;
    return j;
}

std::optional<Guard> Guard::parse(std::string_view text) {
    // The JSON reader keeps one value per key silently; a record with a key
    // given twice is ambiguous, so it is refused whole.
    bool repeated = false;
    auto parsed = parse_json(text, {.on_repeated_key = [&repeated](std::string_view, std::string_view) {
                                        repeated = true;
                                    }});
    if (!parsed || repeated || !parsed->is_object()) return std::nullopt;
    const Json doc = std::move(*parsed);

    auto required_text = [&](const char* key) -> std::optional<std::string> {
        auto it = doc.find(key);
        if (it == doc.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    auto from = required_text("from");
    auto to = required_text("to");
    auto target = required_text("target");
    auto kept = required_text("kept");
    auto phase_text = required_text("phase");
    if (!from || !to || !target || !kept || !phase_text) return std::nullopt;
    auto phase = phase_from(*phase_text);
    if (!phase) return std::nullopt;

    // The values are given by position, so their order must follow the field order of `Guard`. The
    // three empty ones are `pid`, `why` and `skip`, filled in below.
    Guard g{*from, *to, fs::path(*target), fs::path(*kept), *phase, std::nullopt, std::nullopt, std::nullopt, false};
    if (auto it = doc.find("pid"); it != doc.end() && !it->is_null()) {
        // The range is checked before the cast: 4294967295 still fits, while 4294967296 would wrap
        // to 0. A number that is too large, negative or fractional refuses the whole record.
        if (it->is_number_unsigned() && it->get<std::uint64_t>() <= 0xFFFFFFFFu) {
            g.pid = static_cast<std::uint32_t>(it->get<std::uint64_t>());
        } else {
            return std::nullopt;
        }
    }
    bool bad = false;
    g.why = optional_text(doc, "why", bad);
    g.skip = optional_text(doc, "skip", bad);
    if (bad) return std::nullopt;
    if (auto it = doc.find("attach"); it != doc.end()) {
        // Unlike `pid`, `why` and `skip`, a null is not accepted here; `attach` is either a
        // boolean or absent.
        if (!it->is_boolean()) return std::nullopt;
        g.attach = it->get<bool>();
    }
    return g;
}

Json Outcome::to_json() const {
    Json j = Json::object();
    j["kind"] = kind == Kind::Updated ? "updated" : "rolled_back";
    j["from"] = from;
    j["to"] = to;
    if (kind == Kind::RolledBack) j["why"] = why;
    return j;
}

Result<fs::path> data_dir(const command::Host* host) {
    // Without a host there is no folder either; an empty path is treated the same, since joining
    // "update" to it would give a path relative to the working directory.
    std::optional<fs::path> dir = host ? host->data_dir() : std::nullopt;
    if (!dir || dir->empty()) return fail("The app's data folder is not ready yet.");
    return *dir;
}

std::string version() { return CORVEX_VERSION; }

fs::path guard_dir(const fs::path& data) { return data / "update"; }
fs::path kept_dir(const fs::path& data) { return guard_dir(data) / "kept"; }

Result<fs::path> ensure_dir(const fs::path& data) {
    fs::path dir = guard_dir(data);
    TRY_VOID(nofollow::make_folders(dir));
    return dir;
}

std::optional<Guard> load(const fs::path& data) {
    // At most 1 MiB is read. A failed read and a missing file both end as no record.
    auto bytes = state_file::read_bytes(guard_dir(data) / kRecord, 1 << 20);
    if (!bytes || !*bytes) return std::nullopt;
    auto g = Guard::parse(**bytes);
    if (!g) return std::nullopt;
    const fs::path kept_root = kept_dir(data);
    // `run_watcher` starts a program from this path, so a record that points outside the kept
    // folder must not be accepted.
    if (!g->kept.is_absolute() || has_parent_ref(g->kept) || !beneath(g->kept, kept_root)) return std::nullopt;
    if (!g->target.is_absolute() || has_parent_ref(g->target) || !last_component(g->target)) return std::nullopt;
    std::error_code ec;
    // A target that does not exist still passes, because `is_directory` is false for it. That
    // matters for `restore_check`, which has to work on a record whose target was moved away and
    // not yet put back.
    if (g->target.extension() != ".app" && fs::is_directory(g->target, ec)) return std::nullopt;
    return g;
}

Status save(const fs::path& data, const Guard& guard) {
    TRY(auto dir, ensure_dir(data));
    TRY(auto doc, guard.to_json());
    return state_file::write_json(dir / kRecord, doc);
}

bool exists(const fs::path& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

std::optional<UniqueFd> lock_file(const fs::path& data, std::string_view name) {
    auto dir = ensure_dir(data);
    if (!dir) return std::nullopt;
    // This only opens the file; taking the flock is up to the caller, who may wait for it (`Held`)
    // or just probe it (`restore_check`).
    UniqueFd fd(::open((*dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!fd) return std::nullopt;
    return fd;
}

void remove_any(const fs::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return;
    std::error_code ec;
    // `lstat` describes the link itself, so a link to a folder takes the unlink branch and the
    // folder behind it stays.
    if (S_ISDIR(st.st_mode)) {
        fs::remove_all(path, ec);  // removes links inside, never what they point to
    } else {
        ::unlink(path.c_str());
    }
}

Status copy_rec(const fs::path& from, const fs::path& to) {
    struct stat st{};
    if (::lstat(from.c_str(), &st) != 0) return fail(fs_error(errno, from));
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return copy_file_contents(from, to);
    // Fails when the folder already exists, so a tree is never merged into an older one. `keep`
    // empties the kept folder first for this reason.
    if (::mkdir(to.c_str(), 0777) != 0) return fail(fs_error(errno, to));
    DIR* dir = ::opendir(from.c_str());
    if (!dir) return fail(fs_error(errno, from));
    std::vector<std::string> names;
    // The names are collected and the stream closed before descending. Deep trees then hold no
    // chain of open folders, and a failure in the recursion cannot leave this one open.
    while (dirent* e = ::readdir(dir)) {
        std::string_view n = e->d_name;
        if (n != "." && n != "..") names.emplace_back(n);
    }
    ::closedir(dir);
    for (const auto& n : names) TRY_VOID(copy_rec(from / n, to / n));
    // Done last, because a source folder without write permission, such as 0555, would otherwise
    // refuse the entries still to be created in its copy.
    if (::chmod(to.c_str(), st.st_mode & 07777) != 0) return fail(fs_error(errno, to));
    return {};
}

Result<bool> keep(const fs::path& data, const std::string& from, const std::string& to,
                  const std::optional<fs::path>& location) {
    if (!location) return false;
    auto name = last_component(*location);
    if (!name) return fail("The app's location has no name.");
    std::optional<std::string> skip;
    // Read before the new record replaces the old one. A skipped "1.3.0" is carried over when
    // "1.4.0" is being installed, but dropped when "1.3.0" itself is being installed again.
    if (auto current = load(data); current && current->skip && *current->skip != to) skip = current->skip;
    TRY_VOID(ensure_dir(data));
    const fs::path kept_root = kept_dir(data);
    remove_any(kept_root);
    TRY_VOID(nofollow::make_folders(kept_root));
    const fs::path copy = kept_root / *name;
    if (auto copied = copy_rec(*location, copy); !copied) {
        remove_any(kept_root);
        return fail(fmt::format("No copy of Corvex {} could be kept: {}", from, copied.error().message));
    }
    // The record is armed only after the copy is complete, so an armed record never names a
    // half-made copy. `attach` is set so that `spawn_rewatch` may later start the watcher for this
    // update.
    Guard g{from, to, *location, copy, Phase::Armed, std::nullopt, std::nullopt, skip, true};
    TRY_VOID(save(data, g));
    return true;
}

namespace {

// Finishes a restore that a watcher left half done. False when another
// process holds the restore lock: the record is then that process's.
bool restore_check(const fs::path& data, const Guard& g) {
    if (auto fd = lock_file(data, kRestoreLock)) {
        // Only a probe: LOCK_NB returns at once instead of waiting for a restore in progress. Just
        // EWOULDBLOCK means that another process holds the lock; after a different failure, or
        // without the lock file, the check goes on.
        int r = ::flock(fd->get(), LOCK_EX | LOCK_NB);
        bool held_elsewhere = r != 0 && errno == EWOULDBLOCK;
        fd->reset();  // closing releases a lock just taken
        if (held_elsewhere) return false;
    }
    auto name = last_component(g.target);
    auto folder = parent_folder(g.target);
    if (!name || !folder) return true;
    const std::string shown = utf8::lossy(*name);
    // The leftovers are hidden siblings of the target: for "/Applications/Corvex.app" they are
    // ".Corvex.app.restore" and ".Corvex.app.failed" in "/Applications". Being in the same folder,
    // they can be put back with a plain rename.
    const fs::path restore = *folder / ("." + shown + ".restore");
    const fs::path failed = *folder / ("." + shown + ".failed");
    // With the target gone, the ".restore" sibling is preferred, and ".failed" is put back only
    // when there is no ".restore".
    if (!update_guard::exists(g.target)) {
        if (update_guard::exists(restore)) {
            ::rename(restore.c_str(), g.target.c_str());
        } else if (update_guard::exists(failed)) {
            ::rename(failed.c_str(), g.target.c_str());
        }
    }
    // Tested again after the renames. If neither put the target back, the leftovers stay, as they
    // may be the last copies of the app.
    if (update_guard::exists(g.target)) {
        remove_any(restore);
        remove_any(failed);
    }
    return true;
}

}  // namespace

bool at_start(const fs::path& data, const std::string& running, std::uint32_t pid) {
    if (!load(data)) return false;
    Held lock(data, kGuardLock);
    auto g = load(data);
    if (!g) return false;
    switch (g->phase) {
    case Phase::Armed:
        if (running == g->to) {
            g->phase = Phase::Started;
            // Here and below the new process id is stored with the phase, so the record names the
            // instance now running.
            g->pid = pid;
            (void)save(data, *g);
        } else if (running == g->from) {
            remove_any(kept_dir(data));
            g->phase = Phase::Reported;
            (void)save(data, *g);
        }
        return false;
    case Phase::Started:
    case Phase::Quit:
        if (running == g->to) {
            g->phase = Phase::Started;
            g->pid = pid;
            (void)save(data, *g);
        }
        return false;
    case Phase::RollingBack:
        if (!restore_check(data, *g)) return false;
        // The old version is back, so the roll-back is complete. The failed version is noted in
        // `skip`, and `why` is left in place for `confirm` to report.
        if (running == g->from) {
            g->phase = Phase::RolledBack;
            g->skip = g->to;
            g->pid.reset();
            (void)save(data, *g);
            return false;
        }
        // The new version runs although a roll-back had begun, so the record returns to Started
        // and loses its reason. The save must come before the caller acts on true, because
        // `spawn_rewatch` loads the record again and wants the phase Started.
        if (running == g->to) {
            g->phase = Phase::Started;
            g->pid = pid;
            g->why.reset();
            (void)save(data, *g);
            return update_guard::exists(g->kept);
        }
        return false;
    case Phase::RolledBack:
    case Phase::Reported:
        return false;
    }
    return false;
}

bool run_watcher(const fs::path& data, const Guard& g, const std::optional<std::string>& extra) {
    fs::path program;
    std::error_code ec;
    if (fs::is_regular_file(g.kept, ec)) {
        program = g.kept;
    } else {
        auto exe = platform::running_executable();
        if (!exe || exe->filename().empty()) return false;
        // A kept bundle is entered by the file name of the executable now running: for a program
        // named "corvex", "Corvex.app/Contents/MacOS/corvex" inside the kept folder. A copy
        // without a file of that name starts no watcher.
        program = g.kept / "Contents" / "MacOS" / exe->filename();
        if (!fs::is_regular_file(program, ec)) return false;
    }
    process::Command c(program.string(),
                       {"update-watch", data.string(), g.target.string(), std::to_string(::getpid())});
    if (extra) c.arg(*extra);
    auto child = process::Child::start(std::move(c));
    if (!child) return false;
    child->release();
    return true;
}

bool spawn_rewatch(const fs::path& data) {
    auto g = load(data);
    if (!g || g->phase != Phase::Started || !g->attach || !update_guard::exists(g->kept)) return false;
    return run_watcher(data, *g, "attach");
}

void quitting(const fs::path& data, const std::string& running) {
    if (!load(data)) return;
    Held lock(data, kGuardLock);
    auto g = load(data);
    // Only Started may become Quit. An exit during RollingBack must not overwrite that phase, or
    // the next start would skip `restore_check`.
    if (!g || g->phase != Phase::Started || running != g->to) return;
    g->phase = Phase::Quit;
    g->pid.reset();
    (void)save(data, *g);
}

bool spawn_watch(const fs::path& data, const std::optional<fs::path>& location) {
    auto g = load(data);
    if (!g || g->phase != Phase::Armed || !update_guard::exists(g->kept)) return false;
    // Compared by components, so a trailing slash or a "." does not count as a move. A changed
    // target is saved before the watcher starts, so that the record and the command line name the
    // same place.
    if (location && parts(*location) != parts(g->target)) {
        g->target = *location;
        if (!save(data, *g)) return false;
    }
    return run_watcher(data, *g, std::nullopt);
}

std::optional<Outcome> confirm(const fs::path& data, const std::string& running) {
    if (!load(data)) return std::nullopt;
    Held lock(data, kGuardLock);
    auto g = load(data);
    if (!g) return std::nullopt;
    std::optional<Outcome> outcome;
    // Armed and Quit count as well as Started, so the success is reported even if `at_start` could
    // not save its change or the new version has already quit once.
    if ((g->phase == Phase::Armed || g->phase == Phase::Started || g->phase == Phase::Quit) && running == g->to) {
        outcome = Outcome{Outcome::Kind::Updated, g->from, g->to, {}};
    } else if (g->phase == Phase::RolledBack && running == g->from) {
        outcome = Outcome{Outcome::Kind::RolledBack, g->from, g->to, g->why.value_or("did not start")};
    }
    if (!outcome) return std::nullopt;
    g->phase = Phase::Reported;
    g->pid.reset();
    // The order matters: Reported is saved first and the copy deleted after. If the save fails,
    // nothing is told and the copy stays, so a later call can still report; once it succeeds,
    // further calls find no outcome.
    if (!save(data, *g)) return std::nullopt;
    remove_any(kept_dir(data));
    return outcome;
}

// The phase is not looked at, so the answer outlasts the report, until a `keep` for that same
// version drops it.
std::optional<std::string> skipped(const fs::path& data) {
    auto g = load(data);
    if (!g) return std::nullopt;
    return g->skip;
}

void register_commands(command::Registry& registry) {
    registry.add("update_keep", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::UpdateKeep::read(call));
        TRY(auto data, data_dir(call.host()));
        // This build is never replaced in place, so there is no location to keep.
        TRY(bool kept, keep(data, version(), a.to, std::nullopt));
        return Json(kept);
    });
    registry.add("update_confirm", [](command::Call& call) -> Result<Json> {
        auto data = data_dir(call.host());
        // A folder that is not ready is answered with null here and in `update_skipped`, the same
        // as nothing to tell, whereas `update_keep` returns the error.
        if (!data) return Json(nullptr);
        auto outcome = confirm(*data, version());
        return outcome ? outcome->to_json() : Json(nullptr);
    });
    registry.add("update_skipped", [](command::Call& call) -> Result<Json> {
        auto data = data_dir(call.host());
        if (!data) return Json(nullptr);
        auto skip = skipped(*data);
        return skip ? Json(*skip) : Json(nullptr);
    });
}

}  // namespace corvex::update_guard
