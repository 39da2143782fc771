/*
 * Takes a git worktree back to the tree of an earlier checkpoint, or of a saved state, in such a
 * way that a failure or a kill half way can be undone. `go` snapshots the present worktree,
 * reserves a numbered ref for it and records a partial entry in the session's book before
 * `move_worktree` touches a file. The move works through a staging folder in the git directory:
 * new files are fetched there, old ones are set aside there, and a journal line is flushed ahead
 * of each of these changes. When a step fails, `roll_back` undoes the finished steps from memory;
 * after a kill, the recovery functions do the same from the journal. The book, the staging
 * folder's name and the journal's first line must agree before recovery acts, and the book lock
 * guards each change to the book.
 */
#include "rewind/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/json_parse.hpp"
#include "base/poison_lock.hpp"
#include "base/random_token.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "hostfs/hostfs.hpp"
#include "review/reject.hpp"
#include "review/store.hpp"
#include "rewind/book.hpp"
#include "rewind/remember.hpp"

namespace corvex::rewind {
namespace {

// `nothing` in `move_worktree` compares messages with this text, because it ends in "Nothing was
// changed." already and must not get that sentence twice.
constexpr const char* kCancelled = "Cancelled. Nothing was changed.";

// Empty unless `set_step_hook` fills it, and then `restore_at` does nothing. It is handed out by
// reference so that the setter can replace it in place.
std::function<void(const std::string&, std::size_t)>& restore_hook() {
    static std::function<void(const std::string&, std::size_t)> hook;
    return hook;
}

// For "aside" and "placed" this runs after the journal line is flushed and before the file moves,
// so a hook that stops the process there leaves a line whose step was not done.
void restore_at(const std::string& step, std::size_t i) {
    if (restore_hook()) restore_hook()(step, i);
}

// Staging folders of moves running in this process: recovery leaves them be.
Poisonable<std::set<std::string>>& restore_live() {
    // The entries are full paths as text. `move_worktree` and `restore_recover_locked` both build
    // them as git's absolute directory joined with the folder name, so a plain string lookup finds
    // them.
    static Poisonable<std::set<std::string>> live;
    return live;
}

std::string restore_errtext(int err) { return std::error_code(err, std::generic_category()).message(); }

// A clock set before 1970 gives 0 instead of wrapping round to a huge unsigned number.
std::uint64_t restore_now_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::vector<std::string> restore_parts(const fs::path& rel) {
    std::vector<std::string> out;
    for (const auto& part : rel) out.push_back(part.string());
    return out;
}

// A path that stays beneath the folder it is relative to: not absolute, not
// empty, and no part "", "." or "..".
bool restore_rel_ok(const fs::path& rel) {
    if (rel.empty() || rel.is_absolute() || rel.has_root_name() || rel.has_root_directory()) return false;
    const std::string text = rel.string();
    // These checks need the text, not the parts: walking "a//b" yields just "a" and "b", which
    // hides the doubled slash, and a zero byte would cut the name short once it is passed on as a
    // C string.
    if (text.find('\0') != std::string::npos || text.ends_with('/') || text.find("//") != std::string::npos)
        return false;
    return std::none_of(rel.begin(), rel.end(), [](const fs::path& part) {
        const std::string p = part.string();
        return p.empty() || p == "." || p == "..";
    });
}

// The folder holding `rel` beneath `folder`, every folder on the way opened
// without following a link. Gives the errno of the first step that failed
// (EINVAL for a path that would leave the folder).
std::expected<UniqueFd, int> restore_open_parent(const fs::path& folder, const fs::path& rel) {
    if (!restore_rel_ok(rel)) return std::unexpected(EINVAL);
    // The worktree folder itself may be reached through a link; the ban on links starts with the
    // first part below it.
    UniqueFd fd(::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    if (!fd) return std::unexpected(errno);
    const auto parts = restore_parts(rel);
    // The last part is left out: for "a/b/c" this opens "a", then "b" inside it, and the caller
    // works on "c" (see `restore_leaf`) through the descriptor of "b". Holding descriptors means
    // that a folder swapped for a link afterwards cannot redirect the work.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        UniqueFd next(::openat(fd.get(), parts[i].c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
        // With both O_DIRECTORY and O_NOFOLLOW a link may be reported as ENOTDIR, so that is
        // turned into ELOOP; a plain file in a folder's place gives the same answer.
        if (!next) return std::unexpected(errno == ENOTDIR ? ELOOP : errno);
        fd = std::move(next);
    }
    return fd;
}

std::string restore_leaf(const fs::path& rel) { return rel.filename().string(); }

// Copies from/fname to a new to/tname (a link is made again as a link).
int restore_copy(int from, const std::string& fname, int to, const std::string& tname) {
    struct stat st {};
    if (::fstatat(from, fname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISLNK(st.st_mode)) {
        // `readlinkat` adds no closing zero and returns the length, so the buffer is cut to what
        // it gave: a link to "lib/a" has size 5, gets 6 bytes and ends as 5.
        std::string target(static_cast<std::size_t>(st.st_size) + 1, '\0');
        const ssize_t got = ::readlinkat(from, fname.c_str(), target.data(), target.size());
        if (got < 0) return errno;
        target.resize(static_cast<std::size_t>(got));
        if (::symlinkat(target.c_str(), to, tname.c_str()) != 0) return errno;
        return 0;
    }
    UniqueFd in(::openat(from, fname.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in) return errno;
    // O_EXCL makes a taken name fail with EEXIST instead of being overwritten. The copy stays
    // readable by its owner alone until the content is complete and the source's mode is set.
    UniqueFd out(::openat(to, tname.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return errno;
    char buf[65536];
    int err = 0;
    while (true) {
        const ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0) {
            err = errno;
            break;
        }
        if (n == 0) break;
        if (auto w = fd_io::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w) {
            err = w.error();
            break;
        }
    }
    // Flushed before returning 0, because the callers delete the source next and the copy is then
    // what remains of the file.
    if (!err && ::fsync(out.get()) != 0) err = errno;
    // Set with `fchmod` since the umask does not apply to it, unlike the mode given when the file
    // is created.
    if (!err && ::fchmod(out.get(), st.st_mode & 07777) != 0) err = errno;
    // A half-written copy is removed, so that a failure leaves the source as it was and the
    // destination name free.
    if (err) ::unlinkat(to, tname.c_str(), 0);
    return err;
}

// Moves without ever replacing what is at the destination; copies (and
// removes the source) only when the rename cannot be done.
int restore_move(int from, const std::string& fname, int to, const std::string& tname) {
    // The check for a taken name and the rename are one step in the kernel, so a file that appears
    // at the destination at the last moment is not lost.
    if (::renameat2(from, fname.c_str(), to, tname.c_str(), RENAME_NOREPLACE) == 0) return 0;
    const int err = errno;
    // A taken destination or a missing name cannot be helped by copying. Other errors go on to the
    // copy, such as EXDEV when the git directory is on another filesystem than the worktree.
    if (err == EEXIST || err == ENOENT) return err;
    if (const int copied = restore_copy(from, fname, to, tname)) return copied;
    if (::unlinkat(from, fname.c_str(), 0) != 0) {
        // The errno is kept before the copy is taken away again, as that second call may change
        // it. The source then stays the one place where the file is.
        const int gone = errno;
        ::unlinkat(to, tname.c_str(), 0);
        return gone;
    }
    return 0;
}

// Puts a kept copy back: a hard link first (never replacing), a copy when
// linking is not possible.
int restore_put_back(int from, const std::string& fname, int to, const std::string& tname) {
    struct stat st {};
    // Here just the outcome matters: a kept copy that is gone ends with its errno before anything
    // is tried at the destination.
    if (::fstatat(from, fname.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    // Flags of 0 link a symbolic link itself and not its target. Between the link and the unlink
    // the file has two names, so a kill at that point loses no content.
    if (::linkat(from, fname.c_str(), to, tname.c_str(), 0) == 0) {
        ::unlinkat(from, fname.c_str(), 0);
        return 0;
    }
    // A taken place is reported as it is, since the copy would run into the same name; callers
    // count it as not put back.
    if (errno == EEXIST) return EEXIST;
    if (const int copied = restore_copy(from, fname, to, tname)) return copied;
    ::unlinkat(from, fname.c_str(), 0);
    return 0;
}

Status restore_status(int err) {
    if (err == 0) return {};
    return fail(restore_errtext(err));
}

std::pair<UniqueFd, std::string> restore_plain_parent(const fs::path& p) {
    // A bare name such as "a.txt" has an empty parent path, which `open` would refuse, so "."
    // stands in for it. The descriptor may be invalid on return, and both callers test it.
    const fs::path parent = p.parent_path().empty() ? fs::path(".") : p.parent_path();
    return {UniqueFd(::open(parent.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC)), p.filename().string()};
}

// The journal of one move, in its staging folder: one JSON line per step,
// written and flushed before the step is done.
// A line past `kMaxJournalBytes` is refused (EFBIG), so a recovery can read
// every journal a move wrote.
class RestoreJournal {
public:
    explicit RestoreJournal(int staging)
        : m_fd(::openat(staging, "journal", O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600)) {}
    bool ok() const { return m_fd.valid(); }
    bool write(const Json& line) {
        // File names need not be valid UTF-8. The replace handler writes a substitute character
        // for bad bytes, where the default one would throw in the middle of a move.
        const std::string text = line.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
        if (m_size + text.size() > kMaxJournalBytes) {
            // Callers build their message from `errno`, so both refusals here set it by hand to
            // look like a failed system call.
            errno = EFBIG;
            return false;
        }
        if (auto w = fd_io::write_all(m_fd.get(), text); !w) {
            errno = w.error();
            return false;
        }
        m_size += text.size();
        // True means that the line has been flushed, and the step it announces may begin. After
        // false the caller must not do that step.
        return ::fdatasync(m_fd.get()) == 0;
    }

private:
    UniqueFd m_fd;
    std::uintmax_t m_size = 0;
};

// Appends one line to the journal of a staging folder left behind: never
// through a link, never to anything but a regular file, never past the limit.
void restore_append(int staging, const Json& line) {
    // O_NONBLOCK keeps the open from waiting when the name is a pipe: with no reader it fails at
    // once, and with one the S_ISREG check turns it away.
    UniqueFd fd(::openat(staging, "journal", O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    const std::string text = line.dump() + "\n";
    if (static_cast<std::uintmax_t>(st.st_size) + text.size() > kMaxJournalBytes) return;
    if (fd_io::write_all(fd.get(), text)) (void)::fdatasync(fd.get());
}

// `i` is the index in the plan and ties a line to the files "new-<i>", "old-<i>" and "placed-<i>"
// in the staging folder. Lines about the whole move ("fetched", "done", "finished") carry 0 and an
// empty path.
Json restore_line(const char* step, std::size_t i, const std::string& path) {
    Json j = Json::object();
    j["step"] = step;
    j["i"] = i;
    j["path"] = path;
    return j;
}

void restore_drop_ref(const fs::path& folder, const std::string& ref) {
    // Uses an `Op` with a flag of its own, so the ref is dropped even when the operation that made
    // it was cancelled.
    const Op op(std::make_shared<std::atomic<bool>>(false), spans().quick);
    (void)op.git_env(folder, {"update-ref", "-d", ref});
}

void restore_trim(Book& book, const Op& op, const fs::path& folder) {
    while (book.saved.size() > kMaxSaved) {
        // The first complete entry in list order goes before any partial one, whose ref may be
        // needed to repair a worktree. With one entry too many and a partial one in front, the
        // second goes and the partial stays; when all are partial, the front one goes.
        auto it = std::find_if(book.saved.begin(), book.saved.end(), [](const Saved& s) { return !s.partial; });
        if (it == book.saved.end()) it = book.saved.begin();
        (void)op.git_env(folder, {"update-ref", "-d", refname(book.id, "undo-" + std::to_string(it->k))});
        book.saved.erase(it);
    }
}

// Sets the saved entry k (appending it when missing); trims when asked.
Status restore_record(const std::string& session, const Saved& entry, const Op* trim_op, const fs::path& folder) {
    // Takes the book lock itself, and loads the book afresh under it so that what others saved in
    // the meantime is kept.
    std::lock_guard lock(book_lock());
    TRY(Book book, load(session));
    // Matching on `k` lets `go` record one entry twice, first as partial before the move and then
    // with its outcome, without a second entry appearing.
    auto it = std::find_if(book.saved.begin(), book.saved.end(), [&](const Saved& s) { return s.k == entry.k; });
    if (it != book.saved.end())
        *it = entry;
    else
        book.saved.push_back(entry);
    if (trim_op) restore_trim(book, *trim_op, folder);
    return save(book);
}

// The caller must hold the book lock already: `go` takes it around the call, and recovery runs
// under it. A number that is not in the book changes nothing.
Status restore_unrecord_locked(const std::string& session, std::uint32_t k) {
    TRY(Book book, load(session));
    std::erase_if(book.saved, [&](const Saved& s) { return s.k == k; });
    return save(book);
}

void restore_tidy(const fs::path& folder, const fs::path& rel) {
    fs::path dir = rel.parent_path();
    // Works upwards and stops at the first folder that cannot be removed, for one because it still
    // has files. For "a/b/c.txt" it tries "a/b", then "a", and ends there, because the parent of
    // "a" is empty; the worktree folder itself is not touched.
    while (!dir.empty()) {
        auto parent = restore_open_parent(folder, dir);
        if (!parent) return;
        if (::unlinkat(parent->get(), restore_leaf(dir).c_str(), AT_REMOVEDIR) != 0) return;
        dir = dir.parent_path();
    }
}

bool restore_same(const std::vector<fs::path>& list, const fs::path& p) {
    return std::any_of(list.begin(), list.end(), [&](const fs::path& q) {
        return std::equal(q.begin(), q.end(), p.begin(), p.end());
    });
}

void restore_remove_all(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

}  // namespace

namespace testing {
void set_step_hook(std::function<void(const std::string& step, std::size_t i)> hook) {
    restore_hook() = std::move(hook);
}
}  // namespace testing

// Fails when `to` exists already, instead of replacing it.
Status move_path(const fs::path& from, const fs::path& to) {
    auto [fd, fname] = restore_plain_parent(from);
    auto [td, tname] = restore_plain_parent(to);
    if (!fd || !td) return fail(restore_errtext(errno));
    return restore_status(restore_move(fd.get(), fname, td.get(), tname));
}

Status move_back(const fs::path& kept, const fs::path& place) {
    auto [fd, fname] = restore_plain_parent(kept);
    auto [td, tname] = restore_plain_parent(place);
    if (!fd || !td) return fail(restore_errtext(errno));
    return restore_status(restore_put_back(fd.get(), fname, td.get(), tname));
}

// Undoes finished steps last first, so that a placed file is out before its folder is removed and
// before the old file returns to the same name. With steps "aside a", "made a", "placed a/x", the
// order is a/x out, folder a removed, old file a back. A step that fails does not stop the others;
// its place is returned, once even if several steps failed there.
std::vector<fs::path> roll_back(const std::vector<Step>& steps, const fs::path& staging, const Plan& plan,
                                const Op& op, const fs::path& folder) {
    std::vector<fs::path> bad;
    UniqueFd sfd(::open(staging.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
    for (auto s = steps.rbegin(); s != steps.rend(); ++s) {
        const fs::path rel = s->place.lexically_relative(folder);
        // The way is opened anew for every step, since a folder may have been swapped for a link
        // after the step was done.
        auto parent = restore_open_parent(folder, rel);
        const std::string leaf = restore_leaf(rel);
        bool ok = parent.has_value() && sfd.valid();
        if (ok) {
            const int pfd = parent->get();
            switch (s->kind) {
            case Step::Kind::MovedAside:
                ok = restore_put_back(sfd.get(), "old-" + std::to_string(s->i), pfd, leaf) == 0;
                break;
            case Step::Kind::Placed: {
                const std::string kept = "placed-" + std::to_string(s->i);
                // The file is taken out of the worktree first and compared afterwards, so that
                // nothing put at its path in between can be deleted unchecked.
                if (restore_move(pfd, leaf, sfd.get(), kept) != 0) {
                    ok = false;
                    break;
                }
                const Change& c = plan.planned[s->i].first;
                auto same = holds(op, folder, c.path, c.new_mode, c.new_id, staging / kept);
                // An error from `holds` counts as a change: the file is deleted just when it is
                // shown to hold the target's blob, which git still has.
                if (same && *same) {
                    ok = ::unlinkat(sfd.get(), kept.c_str(), 0) == 0;
                } else {
                    (void)restore_put_back(sfd.get(), kept, pfd, leaf);
                    ok = false;  // changed after it was placed
                }
                break;
            }
            case Step::Kind::MadeFolder:
                // Removes an empty folder alone; when someone has put files in it, it stays and is
                // reported.
                ok = ::unlinkat(pfd, leaf.c_str(), AT_REMOVEDIR) == 0;
                break;
            case Step::Kind::RemovedFolder:
                // The mode given to `mkdirat` is cut by the umask, so the recorded one is set in a
                // second call.
                ok = ::mkdirat(pfd, leaf.c_str(), 0700) == 0 &&
                     ::fchmodat(pfd, leaf.c_str(), s->attributes & 07777, 0) == 0;
                break;
            }
        }
        if (!ok && !restore_same(bad, s->place)) bad.push_back(s->place);
    }
    return bad;
}

// `present` must be the tree of the worktree as it is now, since each old file is checked against
// it. The worktree is untouched until all files are fetched; from then on a failure leads to
// `roll_back`. The error's `partial` is true just when some places could not be put back, which
// tells `go` to keep the saved state.
std::expected<Moved, MoveFail> move_worktree(const Op& op, const fs::path& folder, const std::string& present,
                                             const std::string& target, const Journal& journal) {
    auto planned = plan(op, folder, present, target);
    if (!planned) return std::unexpected(MoveFail{planned.error().message, false});
    const Plan& p = *planned;
    Moved out;
    for (const auto& [c, full] : p.planned) {
        Json f = Json::object();
        f["path"] = c.path;
        f["status"] = c.status;
        out.files.push_back(std::move(f));
    }
    out.left = p.left;
    // Nothing differs, so this is a success with no staging folder and no journal.
    if (p.planned.empty()) return out;

    auto gitdir = op.line(folder, {"rev-parse", "--absolute-git-dir"});
    if (!gitdir) return std::unexpected(MoveFail{gitdir.error().message, false});
    const std::string staging_name =
        journal.staging.empty() ? std::string(kStagingPrefix) + random_token() : journal.staging;
    // The prefix is what recovery looks for in the git directory, and a slash would put the folder
    // somewhere that search does not reach.
    if (!staging_name.starts_with(kStagingPrefix) || staging_name.find('/') != std::string::npos)
        return std::unexpected(MoveFail{"bad staging folder name", false});
    const fs::path staging = fs::path(*gitdir) / staging_name;
    // `mkdir` fails on an existing name, so a folder left by an earlier move is not taken over.
    if (::mkdir(staging.c_str(), 0700) != 0) return std::unexpected(MoveFail{restore_errtext(errno), false});
    if (auto live = restore_live().lock()) (*live)->insert(staging.string());
    // Takes the folder off the live list on every return below; otherwise recovery in this process
    // would go on skipping a folder whose move has ended.
    struct Unlive {
        std::string s;
        ~Unlive() {
            if (auto live = restore_live().lock()) (*live)->erase(s);
        }
    } unlive{staging.string()};

    UniqueFd sfd(::open(staging.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    RestoreJournal log(sfd.get());
    // Deletes the staging folder with all copies in it, so it may be called just while the
    // worktree is as it was: before the first step, or after a roll back that put everything back.
    const auto nothing = [&](std::string message) {
        restore_remove_all(staging);
        if (message != kCancelled) message += " Nothing was changed.";
        return std::unexpected(MoveFail{std::move(message), false});
    };
    if (!sfd || !log.ok()) return nothing(restore_errtext(errno));
    {
        // `restore_vouch` holds these three values against the session's book before recovery acts
        // on the folder.
        Json head = Json::object();
        head["session"] = journal.session;
        head["k"] = journal.k;
        head["folder"] = utf8::lossy(folder.string());
        if (!log.write(head)) return nothing(restore_errtext(errno));
    }

    // Fetch: the target's files, as git's checkout would write them.
    for (std::size_t i = 0; i < p.planned.size(); ++i) {
        const Change& c = p.planned[i].first;
        // Mode "000000" is git's way of saying that the target has no such file, so there is
        // nothing to fetch.
        if (c.new_mode == "000000") continue;
        // Refused while nothing has moved yet, so one link among the files to write stops the
        // whole move.
        if (c.new_mode == "120000") return nothing("links cannot be restored here");
        // `--filters` applies the conversions set up for this path, such as line endings, which a
        // plain blob would lack.
        auto blob = op.git_env(folder, {"cat-file", "--filters", "--path=" + c.path, c.new_id});
        if (!blob) return nothing(blob.error().message);
        const std::string name = "new-" + std::to_string(i);
        UniqueFd fd(::openat(sfd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (!fd) return nothing(restore_errtext(errno));
        if (auto w = fd_io::write_all(fd.get(), *blob); !w) return nothing(restore_errtext(w.error()));
        if (c.new_mode == "100755") {
            struct stat st {};
            // Gives the execute bit to those who may read, so the umask still counts: 0644 has the
            // read bits 0444, shifted to 0111, and becomes 0755; 0600 becomes 0700.
            if (::fstat(fd.get(), &st) == 0) ::fchmod(fd.get(), (st.st_mode & 07777) | ((st.st_mode & 0444) >> 2));
        }
    }
    if (auto checked = op.check(); !checked) return nothing(checked.error().message);
    if (!log.write(restore_line("fetched", 0, ""))) return nothing(restore_errtext(errno));
    restore_at("fetched", 0);

    // Holds just the steps that were done, as `roll_back` relies on. From here on errors do not
    // return: they set `message`, which ends both loops and leads to the roll back.
    std::vector<Step> steps;
    std::string message;
    const auto changed = [](const Change& c) { return c.path + " changed while going back."; };

    // Set aside what is there now, each checked against the snapshot.
    for (std::size_t i = 0; i < p.planned.size() && message.empty(); ++i) {
        const auto& [c, full] = p.planned[i];
        if (auto checked = op.check(); !checked) {
            message = checked.error().message;
            break;
        }
        if (c.status == "A") continue;
        const fs::path rel = full.lexically_relative(folder);
        auto parent = restore_open_parent(folder, rel);
        struct stat st {};
        if (!parent || ::fstatat(parent->get(), restore_leaf(rel).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            message = changed(c);
            break;
        }
        // A folder in the way is not set aside. Where a file has to go there, the placing loop
        // removes it if it is empty and stops if it is not.
        if (S_ISDIR(st.st_mode)) continue;
        const std::string kept = "old-" + std::to_string(i);
        // Logged before the move: a kill in between leaves a line without an "old-" file, which
        // recovery passes over. The other way round, a file could be moved that no line tells of.
        if (!log.write(restore_line("aside", i, c.path))) {
            message = utf8::lossy(full.string()) + ": " + restore_errtext(errno);
            break;
        }
        restore_at("aside", i);
        if (const int err = restore_move(parent->get(), restore_leaf(rel), sfd.get(), kept)) {
            message = utf8::lossy(full.string()) + ": " + restore_errtext(err);
            break;
        }
        // Added before the content check, so that a file found to differ from the snapshot is put
        // back too.
        steps.push_back(Step{Step::Kind::MovedAside, full, i, 0});
        // The check reads the copy already set aside, so what was compared is what is kept, even
        // if a new file appears at the old path.
        auto same = holds(op, folder, c.path, c.old_mode, c.old_id, staging / kept);
        if (!same)
            message = same.error().message;
        else if (!*same)
            message = changed(c);
    }

    // Place the target's files.
    for (std::size_t i = 0; i < p.planned.size() && message.empty(); ++i) {
        const auto& [c, full] = p.planned[i];
        if (auto checked = op.check(); !checked) {
            message = checked.error().message;
            break;
        }
        if (c.new_mode == "000000") continue;
        const fs::path rel = full.lexically_relative(folder);
        const auto parts = restore_parts(rel);
        UniqueFd dir(::open(folder.c_str(), O_DIRECTORY | O_RDONLY | O_CLOEXEC));
        fs::path reached;
        for (std::size_t d = 0; d + 1 < parts.size() && message.empty(); ++d) {
            reached /= parts[d];
            UniqueFd next(::openat(dir.get(), parts[d].c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
            // A missing folder is made and then opened with O_NOFOLLOW like the others. If
            // something else appears under the name first, `mkdirat` fails and the move is rolled
            // back.
            if (!next && errno == ENOENT) {
                if (!log.write(restore_line("made", i, utf8::lossy(reached.string())))) {
                    message = utf8::lossy((folder / reached).string()) + ": " + restore_errtext(errno);
                    break;
                }
                if (::mkdirat(dir.get(), parts[d].c_str(), 0777) != 0) {
                    message = utf8::lossy((folder / reached).string()) + ": " + restore_errtext(errno);
                    break;
                }
                steps.push_back(Step{Step::Kind::MadeFolder, folder / reached, i, 0});
                next = UniqueFd(::openat(dir.get(), parts[d].c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
            }
            if (!next) {
                message = changed(c);  // a link or a file where a folder was
                break;
            }
            dir = std::move(next);
        }
        // The breaks above leave just the inner loop; this one ends the placing.
        if (!message.empty()) break;
        const std::string leaf = restore_leaf(rel);
        struct stat st {};
        if (::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // The old file was set aside before, so anything but a folder found here has appeared
            // since and must not be replaced.
            if (!S_ISDIR(st.st_mode)) {
                message = changed(c);
                break;
            }
            Json line = restore_line("removed", i, c.path);
            // Recovery reads the mode from this line to make the folder again, as `roll_back`
            // reads it from the step.
            line["mode"] = st.st_mode & 07777;
            if (!log.write(line)) {
                message = utf8::lossy(full.string()) + ": " + restore_errtext(errno);
                break;
            }
            if (::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR) != 0) {
                message = c.path + " is a folder with other files in it now.";
                break;
            }
            steps.push_back(Step{Step::Kind::RemovedFolder, full, i, st.st_mode & 07777});
        }
        if (!log.write(restore_line("placed", i, c.path))) {
            message = utf8::lossy(full.string()) + ": " + restore_errtext(errno);
            break;
        }
        restore_at("placed", i);
        // Fails with EEXIST when a file turned up after the look above, and the move is then
        // rolled back.
        if (const int err = restore_move(sfd.get(), "new-" + std::to_string(i), dir.get(), leaf)) {
            message = utf8::lossy(full.string()) + ": " + restore_errtext(err);
            break;
        }
        steps.push_back(Step{Step::Kind::Placed, full, i, 0});
    }

    if (message.empty()) {
        // The removals' folders go with "done", so that a recovery rolling
        // forward tidies them too.
        Json done = restore_line("done", 0, "");
        done["tidy"] = Json::array();
        for (const auto& [c, full] : p.planned)
            if (c.new_mode == "000000") done["tidy"].push_back(utf8::lossy(full.lexically_relative(folder).string()));
        (void)log.write(done);
        restore_at("done", 0);
        // Runs after the "done" line, so a kill during the tidying is carried on by recovery
        // instead of being rolled back.
        for (const auto& rel : done["tidy"]) restore_tidy(folder, rel.get<std::string>());
        restore_remove_all(staging);
        return out;
    }

    // The caller's `Op` may be the very reason for the failure, being cancelled for example, so
    // the way back gets one with its own flag.
    const Op back(std::make_shared<std::atomic<bool>>(false), spans().quick);
    const auto bad = roll_back(steps, staging, p, back, folder);
    // The staging folder goes only if everything is back. Otherwise the "finished" line makes
    // later recoveries leave it alone, as the message sends the user to the copies in it.
    if (bad.empty()) return nothing(message);
    (void)log.write(restore_line("finished", 0, ""));
    return std::unexpected(MoveFail{message + " " + std::to_string(bad.size()) + " file(s) could not be put back (" +
                                        named(folder, bad) +
                                        "); each one is left as it is now, and the copies from before are in " +
                                        utf8::lossy(staging.string()) + ".",
                                    true});
}

namespace {

std::string restore_str(const Json& j, const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A missing, negative, fractional or non-number value gives `fallback`.
std::uint64_t restore_num(const Json& j, const char* key, std::uint64_t fallback) {
    auto it = j.find(key);
    return it != j.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : fallback;
}

// A journal that this app wrote for this worktree: its lines, session and
// saved number.
struct RestoreVouched {
    std::vector<Json> lines;
    std::string session;
    std::uint32_t k = 0;
};

// Reads the journal of the staging folder `name` and checks that it may be
// acted on: read without following a link, without waiting on a pipe and up
// to its limit; its session's book names this folder for its saved entry and
// this worktree; every path in it stays beneath the worktree. Otherwise the
// reason, as the end of a sentence. Runs under the book lock.
std::expected<RestoreVouched, std::string> restore_vouch(const fs::path& folder, const fs::path& staging) {
    auto bytes = state_file::read_file(staging / "journal", kMaxJournalBytes);
    if (!bytes) return std::unexpected("its journal was not read (" + bytes.error().error.message + ")");
    // A read that worked but gave no content means the journal does not exist, as after a kill
    // between making the folder and opening the journal.
    if (!*bytes) return std::unexpected(std::string("it has no journal"));
    RestoreVouched out;
    for (const auto line : text::lines(**bytes)) {
        // A step waits until its line is flushed, so a line cut short by a kill belongs to a step
        // that was not begun, and leaving it out loses nothing.
        auto j = parse_json(line);
        if (!j || !j->is_object()) break;  // a torn last line
        out.lines.push_back(std::move(*j));
    }
    if (out.lines.empty()) return std::unexpected(std::string("its journal is empty"));
    const Json& head = out.lines.front();
    out.session = restore_str(head, "session");
    const std::uint64_t k = restore_num(head, "k", 0);
    const std::string name = staging.filename().string();
    const auto unknown = std::unexpected(std::string("no going back of this app in this worktree recorded it"));
    // The id is checked before it is used to load a book. A `k` of 0 is also what a missing number
    // gives, so valid ones run from 1 to UINT32_MAX.
    if (out.session.empty() || !review::safe_id(out.session) || k == 0 || k > UINT32_MAX) return unknown;
    out.k = static_cast<std::uint32_t>(k);
    if (restore_str(head, "folder") != utf8::lossy(folder.string())) return unknown;
    auto book = load(out.session);
    // Compared as text after normalising, so "/w/./a" equals "/w/a", without looking at the disk.
    if (!book || fs::path(book->root).lexically_normal() != folder.lexically_normal()) return unknown;
    // The entry must still name this folder. `go` clears the name once a move is complete, so a
    // leftover of a settled move is refused.
    if (std::none_of(book->saved.begin(), book->saved.end(),
                     [&](const Saved& s) { return s.k == out.k && s.staging == name; }))
        return unknown;
    for (const auto& j : out.lines) {
        const std::string step = restore_str(j, "step");
        bool ok = true;
        // The whole journal is checked before the first step is undone, so one bad path stops
        // everything instead of leaving the work half done. The first line has no step and passes.
        if (step == "aside" || step == "placed" || step == "made" || step == "removed")
            ok = restore_rel_ok(restore_str(j, "path"));
        if (step == "done" && j.contains("tidy")) {
            const Json& tidy = j["tidy"];
            ok = tidy.is_array() && std::all_of(tidy.begin(), tidy.end(), [](const Json& rel) {
                     return rel.is_string() && restore_rel_ok(rel.get<std::string>());
                 });
        }
        if (!ok) return std::unexpected(std::string("its journal names a path that is not inside the worktree"));
    }
    return out;
}

// Rolls one unfinished journal back (or forward when every placement was
// done) from what is on disk; each step is looked at before it is undone, so
// a recovery that was itself killed runs again the same way. A folder that
// may not be acted on is left as it is; the answer says why.
std::optional<std::string> restore_recover_one(const fs::path& folder, const fs::path& staging) {
    const auto refused = [&](const std::string& why) {
        return "The folder " + utf8::lossy(staging.string()) + " was left as it is: " + why + ".";
    };
    UniqueFd sfd(::open(staging.c_str(), O_DIRECTORY | O_NOFOLLOW | O_RDONLY | O_CLOEXEC));
    if (!sfd) return refused("it is not a folder");
    auto vouched = restore_vouch(folder, staging);
    if (!vouched) return refused(vouched.error());
    const std::vector<Json>& lines = vouched->lines;
    const std::string& session = vouched->session;
    const std::uint32_t k = vouched->k;
    const auto has = [&](const char* step) {
        return std::any_of(lines.begin(), lines.end(), [&](const Json& j) { return restore_str(j, "step") == step; });
    };
    if (has("finished")) return std::nullopt;  // rolled back as far as it went; its copies stay
    const std::string ref = refname(session, "undo-" + std::to_string(k));
    if (has("done")) {
        for (const auto& j : lines)
            if (restore_str(j, "step") == "done" && j.contains("tidy"))
                for (const auto& rel : j["tidy"]) restore_tidy(folder, rel.get<std::string>());
        restore_remove_all(staging);
        if (auto book = load(session)) {
            for (auto& s : book->saved)
                if (s.k == k) {
                    // The same change `go` makes after a move that worked: the entry becomes a
                    // complete saved state that can be gone back to.
                    s.partial = false;
                    s.staging.reset();
                }
            (void)save(*book);
        }
        return std::nullopt;
    }
    bool all = true;
    // Last line first, for the same reason as in `roll_back`. A line may announce a step that was
    // not done, so the disk decides whether there is anything to undo.
    for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
        const std::string step = restore_str(*it, "step");
        const std::size_t i = restore_num(*it, "i", 0);
        const fs::path rel = restore_str(*it, "path");
        if (step != "aside" && step != "placed" && step != "made" && step != "removed") continue;
        auto parent = restore_open_parent(folder, rel);
        if (!parent) {
            // Without its parent a made folder is gone too and needs nothing; for the other steps
            // it means that the place cannot be put right.
            if (step != "made") all = false;
            continue;
        }
        const std::string leaf = restore_leaf(rel);
        struct stat st {};
        const bool present = ::fstatat(parent->get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (step == "placed") {
            struct stat ns {};
            const bool fetched = ::fstatat(sfd.get(), ("new-" + std::to_string(i)).c_str(), &ns, 0) == 0;
            // Not placed yet when the fetched file is still here; otherwise it
            // is taken back out (and kept in the staging folder).
            if (!fetched && present && restore_move(parent->get(), leaf, sfd.get(), "placed-" + std::to_string(i)) != 0)
                all = false;
        } else if (step == "aside") {
            const std::string kept = "old-" + std::to_string(i);
            struct stat ks {};
            // No "old-" file means it was not moved yet or is already back, and neither counts as
            // a failure.
            if (::fstatat(sfd.get(), kept.c_str(), &ks, AT_SYMLINK_NOFOLLOW) == 0 &&
                restore_put_back(sfd.get(), kept, parent->get(), leaf) != 0)
                all = false;
        } else if (step == "made") {
            // The result is not looked at: a folder that has other files in it by now stays,
            // without making the recovery incomplete.
            if (present) ::unlinkat(parent->get(), leaf.c_str(), AT_REMOVEDIR);
        } else if (step == "removed") {
            // Takes just the nine permission bits from the journal, where the mode is a decimal
            // number: 448 gives 0700. A missing or unusable value gives 0755.
            const auto mode = static_cast<mode_t>(restore_num(*it, "mode", 0755) & 0777);
            if (!present && (::mkdirat(parent->get(), leaf.c_str(), 0700) != 0 ||
                             ::fchmodat(parent->get(), leaf.c_str(), mode, 0) != 0))
                all = false;
        }
    }
    // With everything back, the saved state equals the worktree, so its entry and ref go as well.
    // Otherwise both stay, still partial, and "finished" keeps the copies from being touched
    // again.
    if (all) {
        restore_remove_all(staging);
        (void)restore_unrecord_locked(session, k);
        restore_drop_ref(folder, ref);
    } else {
        restore_append(sfd.get(), restore_line("finished", 0, ""));
    }
    return std::nullopt;
}

// The caller must hold the book lock. Returns the reasons for the folders that were left alone; a
// folder where git names no directory gives an empty list.
std::vector<std::string> restore_recover_locked(const fs::path& folder) {
    std::vector<std::string> refused;
    const Op op = Op::quick();
    auto gitdir = op.line(folder, {"rev-parse", "--absolute-git-dir"});
    if (!gitdir) return refused;
    std::error_code ec;
    // With the error code, a directory that cannot be read gives an empty loop instead of an
    // exception.
    for (const auto& entry : fs::directory_iterator(fs::path(*gitdir), ec)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kStagingPrefix)) continue;
        if (auto live = restore_live().lock())
            if ((*live)->contains(entry.path().string())) continue;
        if (auto why = restore_recover_one(folder, entry.path())) {
            std::fprintf(stderr, "rewind: %s\n", why->c_str());
            refused.push_back(std::move(*why));
        }
    }
    return refused;
}

}  // namespace

std::vector<std::string> recover(const fs::path& folder) {
    std::lock_guard lock(book_lock());
    return restore_recover_locked(folder);
}

// For callers that hold the book lock already, where `recover` would take it a second time.
std::vector<std::string> recover_held(const fs::path& folder) { return restore_recover_locked(folder); }

void recover_all(const std::optional<fs::path>& data_dir) {
    review::init_at(data_dir);
    // Any id would do here: just the folder that the books lie in is used.
    auto any = book_path("x");
    if (!any) return;
    std::error_code ec;
    // A set, so a worktree shared by several sessions is recovered once.
    std::set<std::string> folders;
    for (const auto& entry : fs::directory_iterator(any->parent_path(), ec)) {
        if (entry.path().extension() != ".json") continue;
        // Held for one book at a time and released before the loop below, because `recover` takes
        // the lock itself.
        std::lock_guard lock(book_lock());
        auto book = load(entry.path().stem().string());
        if (book && !book->root.empty() && fs::is_directory(book->root, ec)) folders.insert(book->root);
    }
    for (const auto& f : folders) (void)recover(f);
}

// Goes back to point `number`, or with `undo` to saved entry `number`. On success it returns the
// number that undoes this move, the changed files and those left alone.
Result<Json> go(const std::string& session, bool undo, std::uint32_t number, const Flag& flag) {
    const Op op(flag, spans().going_back);
    TRY(const Place at, place(session));
    TRY(const TreeOf target, tree_of(at.book, undo, number));
    const auto here = *hostfs::At::of(std::nullopt);
    if (auto busy = review::worktree_busy(here, at.root, session)) return fail(*busy);
    TRY_VOID(op.check());
    // Must come before the snapshot; otherwise the half-moved files of a killed move would be
    // saved as the present state.
    recover(at.root);
    if (auto there = op.git_env(at.root, {"cat-file", "-e", target.tree + "^{tree}"}); !there) {
        // A cancelled git call fails as well, so that is ruled out before the point is called
        // gone.
        TRY_VOID(op.check());
        return fail("This point is no longer kept.");
    }
    TRY(const std::string present, snap(op, at.root));
    const auto parent = head(op, at.root);
    TRY(const std::string commit, commit_of(op, at.root, present, parent, kBeforeGoingBack));

    // Reserve a saved number whose ref is free; a taken one stays used.
    std::uint32_t k = 0;
    std::string ref;
    // The number is saved in the book before its ref is tried, and the lock is not held while git
    // runs. If "undo-4" exists already, `create_ref` gives false and the next round asks for
    // another number.
    for (int tries = 0; tries < 1000; ++tries) {
        {
            std::lock_guard lock(book_lock());
            TRY(Book book, load(session));
            k = number_saved(book);
            TRY_VOID(save(book));
        }
        ref = refname(session, "undo-" + std::to_string(k));
        TRY(const bool made, create_ref(op, at.root, ref, commit));
        if (made) break;
        // Cleared so that an empty name after the loop means that all 1000 tries met a taken ref.
        ref.clear();
    }
    if (ref.empty()) return fail("No free number for the saved state.");
    // Asked again because the snapshot and commit take time, in which other work may have begun in
    // the worktree. Nothing is in the book for this ref yet, so dropping the ref is enough.
    if (auto busy = review::worktree_busy(here, at.root, session)) {
        restore_drop_ref(at.root, ref);
        return fail(*busy);
    }
    // Recorded before the first file moves, so a kill mid-move leaves an
    // entry that Undo restore reaches.
    // The staging folder's name goes into the book first: recovery acts only
    // on a folder a book names.
    const std::string staging = std::string(kStagingPrefix) + random_token();
    Saved entry{k, present, commit, restore_now_ms(), true, staging};
    // No trimming yet: older saved states are kept until the move has ended.
    if (auto recorded = restore_record(session, entry, nullptr, at.root); !recorded) {
        restore_drop_ref(at.root, ref);
        return fail(std::move(recorded).error());
    }
    auto moved = move_worktree(op, at.root, present, target.tree, Journal{session, k, staging});
    if (moved) {
        entry.partial = false;
        entry.staging.reset();
        entry.at = restore_now_ms();
        // The files are in place by now, so a book that cannot be saved is reported on stderr and
        // the call still succeeds.
        if (auto recorded = restore_record(session, entry, &op, at.root); !recorded)
            std::fprintf(stderr, "rewind: %s\n", recorded.error().message.c_str());
        Json out = Json::object();
        out["undo"] = k;
        out["files"] = moved->files;
        out["left"] = moved->left;
        return out;
    }
    // The worktree is as it was before, so the saved state has no use and its entry and ref are
    // removed.
    if (!moved.error().partial) {
        {
            std::lock_guard lock(book_lock());
            (void)restore_unrecord_locked(session, k);
        }
        restore_drop_ref(at.root, ref);
        return fail(moved.error().message);
    }
    // The entry stays partial and keeps the staging name; just its time is new. Trimming uses a
    // fresh `Op`, since the first one may have been cancelled.
    entry.at = restore_now_ms();
    const Op quick(std::make_shared<std::atomic<bool>>(false), spans().quick);
    (void)restore_record(session, entry, &quick, at.root);
    return fail(moved.error().message + " The folder as it was is saved under " + ref +
                "; Undo restore brings it back (undo-" + std::to_string(k) + ").");
}

}  // namespace corvex::rewind
