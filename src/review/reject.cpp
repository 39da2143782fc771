/*
 * Puts one file of a finished turn back to its content at the turn's start, and takes that back
 * again by token. reject_file checks the path, the turn and the file's present state, then saves
 * both contents in the undo folder before it touches the worktree. undo reads those files,
 * confirms that the worktree still holds what the reject left, and reverses it. Both keep the
 * store lock from the busy or token lookup through the write. File access goes through the
 * no-follow walk when a RejectBeneath is at hand, otherwise through hostfs::At.
 */
#include "review/reject.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/random_token.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/nofollow.hpp"
#include "review/snapshot.hpp"

namespace corvex::review {
namespace {

// Counts undo writes of this process only. fetch_add returns the old value, so the first write
// after a start sees 0 and prunes.
std::atomic<std::uint32_t> g_undo_writes{0};

constexpr const char* kRejectLinkOnTheWay = "A folder on this file's path is a link or no folder — change it by hand.";
constexpr const char* kRejectTooLarge = "Too large to track (over 20 MB) — change it by hand.";
constexpr const char* kRejectNotAFile = "This is no regular file now — change it by hand.";

// Git records a symbolic link as mode 120000 and a submodule as 160000. Neither has file contents
// that could be written back. No mode, meaning no entry, is not special.
bool reject_special(const std::optional<std::string>& mode) { return mode && (*mode == "120000" || *mode == "160000"); }

// A file beneath a worktree's top folder, for the no-follow walk.
struct RejectBeneath {
    // For "src/a/b.txt" the parents are "src" and "a" and the name is "b.txt". The parts stay
    // separate so that the walk can check each folder on the way.
    fs::path root;
    std::vector<std::string> parents;
    std::string name;
    fs::path abs() const {
        fs::path p = root;
        for (const auto& part : parents) p /= part;
        return p / name;
    }
};

Result<RejectBeneath> reject_beneath(const fs::path& root, const std::string& rel) {
    TRY(auto parts, inside_parts(rel));
    RejectBeneath b{root, std::move(parts), {}};
    // inside_parts never succeeds with an empty list, so back() is valid here. The name has to be
    // moved out before pop_back destroys it.
    b.name = std::move(b.parents.back());
    b.parents.pop_back();
    return b;
}

// What the worktree holds at a path now: the bytes and the permission bits.
struct RejectPresent {
    // Empty optional bytes mean that there is no file, which differs from a file of zero length.
    // Comparisons in reject_file and undo rely on that difference.
    std::optional<std::string> bytes;
    std::optional<std::uint32_t> mode;
};

Result<RejectPresent> reject_present_beneath(const RejectBeneath& b) {
    // Read up to the review's size limit: a larger file is refused rather than
    // read whole and copied into the undo folder.
    auto read = nofollow::read_beneath(b.root, b.parents, b.name, kBigFile);
    if (read) {
        RejectPresent p{std::move(*read), std::nullopt};
        struct stat st {};
        // The mask drops the file type and keeps the permissions, so 0100755 becomes 0755. If
        // lstat fails the mode stays unset and the writer falls back to its own default.
        if (::lstat(b.abs().c_str(), &st) == 0) p.mode = st.st_mode & 07777;
        return p;
    }
    switch (read.error().kind) {
        case nofollow::ReadRefused::Kind::Missing:
            // A missing file is a valid state and no error: the turn may have deleted it, and the
            // reject then creates it again.
            return RejectPresent{};
        case nofollow::ReadRefused::Kind::NotFile:
            // A pipe, device or folder is never replaced by a reject or undo.
            return fail(kRejectNotAFile);
        case nofollow::ReadRefused::Kind::TooLarge:
            return fail(kRejectTooLarge);
        case nofollow::ReadRefused::Kind::Component:
            return fail(kRejectLinkOnTheWay);
        default:
            return fail("The file cannot be read (" + nofollow::error_kind_name(read.error().os_error) + ").");
    }
}

Result<RejectPresent> reject_present(const hostfs::At& at, const fs::path& abs, const std::optional<RejectBeneath>& b) {
    if (at.here() && b) return reject_present_beneath(*b);
    auto read = at.read_all(abs, kBigFile);
    if (!read) {
        // The refusals are told apart by their message text, so these three words must stay equal
        // to what read_all reports. Any other text ends up in the general sentence.
        const std::string& why = read.error().message;
        if (why == "missing") return RejectPresent{};
        if (why == "not a file") return fail(kRejectNotAFile);
        if (why == "too large") return fail(kRejectTooLarge);
        return fail("The file cannot be read (" + why + ").");
    }
    RejectPresent p{std::move(*read), std::nullopt};
    if (p.bytes) {
        const auto meta = at.stat(abs);
        if (meta.file) p.mode = meta.mode;
    }
    return p;
}

std::string reject_refused_text(const nofollow::Refused& r) {
    switch (r.kind) {
        case nofollow::Refused::Kind::Component:
            return kRejectLinkOnTheWay;
        case nofollow::Refused::Kind::NameTaken:
            return "A folder or link has this file's name — change it by hand.";
        default:
            return std::error_code(r.os_error, std::generic_category()).message();
    }
}

// Writes the whole file at the place with `mode`, creating missing folders.
Status reject_put_file(const hostfs::At& at, const fs::path& abs, const std::optional<RejectBeneath>& b,
                       const std::string& bytes, std::uint32_t mode) {
    if (at.here() && b) {
        // The mode takes effect only in this branch; the write through hostfs::At below is not
        // given it.
        nofollow::WriteOptions options;
        options.mode = static_cast<mode_t>(mode);
        options.replace = nofollow::Replace::Yes;
        auto wrote = nofollow::write_beneath(b->root, b->parents, b->name, bytes, options);
        if (!wrote) return fail(reject_refused_text(wrote.error()));
        return {};
    }
    const auto meta = at.stat(abs);
    TRY_VOID(at.write(abs, bytes, meta.file ? std::optional<fs::path>(abs) : std::nullopt, true));
    return {};
}

Status reject_remove_file(const hostfs::At& at, const fs::path& abs, const std::optional<RejectBeneath>& b) {
    if (at.here() && b) {
        auto removed = nofollow::remove_beneath(b->root, b->parents, b->name);
        if (!removed) return fail(reject_refused_text(removed.error()));
        return {};
    }
    // A file that is already gone counts as removed, so no removal is attempted and the result is
    // success.
    if (at.stat(abs).exists) return at.remove(abs);
    return {};
}

// Git keeps only the executable bit of a regular file, so 100755 gives 0755 and everything else,
// including no entry, gives 0644.
std::uint32_t reject_tree_mode(const std::optional<std::string>& mode) {
    return mode && *mode == "100755" ? 0755 : 0644;
}

// Writes the undo files, then puts `restore` in place of the file.
Result<std::string> reject_put(const hostfs::At& at, const fs::path& root, const fs::path& abs,
                               const std::optional<RejectBeneath>& b, const RejectPresent& present,
                               const std::optional<std::string>& restore, std::uint32_t restore_mode) {
    TRY(const fs::path folder, undo_dir());
    const std::string token = random_token();
    // The contents are saved first and the ".json" record last, because undo starts from the
    // record and needs the files it promises. A failure in any of these steps returns before the
    // worktree file is touched.
    if (present.bytes) TRY_VOID(private_file(folder / (token + ".prev"), *present.bytes));
    if (restore) TRY_VOID(private_file(folder / (token + ".now"), *restore));
    Undo record;
    record.abs = utf8::lossy(abs.string());
    record.host = at.alias();
    // These flags tell undo whether a ".prev" or ".now" file belongs to the record. Without them a
    // file that did not exist could not be told from a lost undo file.
    record.prev = present.bytes.has_value();
    record.now = restore.has_value();
    record.at = now_ms();
    if (b) {
        record.root = utf8::lossy(root.string());
        std::string rel;
        for (const auto& part : b->parents) rel += part + "/";
        record.path = rel + b->name;
    }
    record.mode = present.mode;
    TRY_VOID(private_file(folder / (token + ".json"), compact(record.to_json())));
    prune_undo();
    if (!restore) {
        TRY_VOID(reject_remove_file(at, abs, b));
    } else {
        // Permissions of the file now in place win over those of the tree: a file at 0600 stays
        // 0600, and restore_mode counts only when no mode could be read or the file is missing.
        TRY_VOID(reject_put_file(at, abs, b, *restore, present.mode.value_or(restore_mode)));
    }
    return token;
}

bool reject_hex(std::string_view token) {
    return !token.empty() && std::all_of(token.begin(), token.end(), [](char c) {
        return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// The records of the store that parse, with their session ids.
std::vector<Index> reject_records() {
    std::vector<Index> out;
    auto folder = dir();
    if (!folder) return out;
    std::error_code ec;
    // An unreadable folder or a failing step just ends the loop, and records that cannot be read
    // or parsed are skipped. Callers who must know of a failure have to check the folder
    // themselves, as busy_with does.
    for (fs::directory_iterator it(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        auto bytes = state_file::read_file(it->path(), kMaxRecordBytes);
        if (!bytes || !*bytes) continue;
        if (auto index = parse_index(**bytes)) out.push_back(std::move(*index));
    }
    return out;
}

}  // namespace

Result<std::vector<std::string>> inside_parts(const std::string& path) {
    std::vector<std::string> parts;
    if (path.empty() || path.starts_with("/")) return fail("not a path inside the worktree");
    std::size_t pos = 0;
    bool first = true;
    // The bound is inclusive so that a trailing slash yields one last empty part. "a/./b//c/"
    // gives a, b, c, while "./a", "a/../b" and "/a" are refused.
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(pos, slash - pos);
        pos = slash + 1;
        if (part == "..") return fail("not a path inside the worktree");
        if (part == ".") {
            if (first) return fail("not a path inside the worktree");
            continue;
        }
        first = false;
        if (!part.empty()) parts.push_back(part);
    }
    // Reached by paths made only of skipped parts; callers can count on at least one component.
    if (parts.empty()) return fail("not a path inside the worktree");
    return parts;
}

Result<fs::path> inside(const fs::path& root, const std::string& path) {
    TRY(auto parts, inside_parts(path));
    fs::path out = root;
    for (const auto& part : parts) out /= part;
    return out;
}

Result<std::string> reject_file(const std::string& id, std::uint32_t n, const std::string& path, bool force) {
    TRY(const Index index, load(id));
    TRY(const hostfs::At at, hostfs::At::of(index.host));
    TRY(const Turn turn, turn_of(index, n));
    const fs::path root = index.root;
    TRY(const fs::path abs, inside(root, path));
    if (!turn.end) return fail("The turn is still running.");
    // The comparison is by exact text, so another spelling of the same path, such as "a//b" for
    // "a/b", is refused here although inside accepts it.
    if (std::find(turn.touched.begin(), turn.touched.end(), path) == turn.touched.end())
        return fail("This file changed outside this agent — the review does not take it back.");
    // The start, the end and the present state are all checked, because a turn may have turned a
    // link into a file or the other way round.
    const auto start_mode = mode_in(at, root, turn.start, path);
    if (reject_special(start_mode) || reject_special(mode_in(at, root, *turn.end, path)) || is_link(at, abs))
        return fail("A link or submodule — change it by hand.");

    // Taken before the busy check and held until the file is written, so that no one else using
    // this lock can record a change between the checks and the write.
    std::lock_guard lock(store_lock());
    TRY(const auto busy, busy_with(at, root, path));
    if (busy) return fail(*busy);
    TRY(const auto before, blob(at, root, turn.start, path));
    TRY(const auto after, blob(at, root, *turn.end, path));
    // An absent end side normally means that the turn deleted the file. An untracked file that is
    // too big is also absent from the tree, and must not be taken for a deletion.
    if (!after && too_big_untracked(at, root, path)) return fail(kRejectTooLarge);
    std::optional<RejectBeneath> b;
    if (at.here()) {
        TRY(auto found, reject_beneath(root, path));
        b = std::move(found);
    }
    TRY(const RejectPresent present, reject_present(at, abs, b));
    // Two absent sides are equal as well: a file the turn created and someone has since deleted
    // needs no reject.
    if (present.bytes == before) return fail("The file is already as it was before this turn.");
    // With force, later edits are overwritten, but reject_put still saves them as the ".prev"
    // contents, so undo brings them back.
    if (!force && present.bytes != after) return fail("changed-since");
    return reject_put(at, root, abs, b, present, before, reject_tree_mode(start_mode));
}

Result<std::string> undo(const std::string& token) {
    // The token becomes part of a file name below. Allowing hex digits only keeps slashes and dots
    // out, so the name cannot lead out of the undo folder.
    if (!reject_hex(token)) return fail("bad undo token");
    std::lock_guard lock(store_lock());
    TRY(const fs::path folder, undo_dir());
    auto text = state_file::read_file(folder / (token + ".json"), state_file::kDefaultMaxBytes);
    if (!text || !*text) return fail("Nothing to undo any more.");
    auto record = parse_undo(**text);
    if (!record) return fail(record.error());
    TRY(const hostfs::At at, hostfs::At::of(record->host));
    const fs::path abs = record->abs;
    std::optional<RejectBeneath> b;
    if (at.here() && record->root && record->path) {
        TRY(auto found, reject_beneath(*record->root, *record->path));
        b = std::move(found);
    }
    TRY(const RejectPresent present, reject_present(at, abs, b));
    // Stays empty when the reject removed the file; the comparison below then demands that there
    // is still no file.
    std::optional<std::string> wrote;
    if (record->now) {
        auto now = state_file::read_file(folder / (token + ".now"), kBigFile);
        if (!now && now.error().why == state_file::Unread::Why::TooLarge) return fail(kRejectTooLarge);
        if (!now || !*now) return fail("Nothing to undo any more.");
        wrote = std::move(**now);
    }
    if (present.bytes != wrote) return fail("The file changed after the reject — undo it by hand.");
    std::optional<std::string> prev;
    if (record->prev) {
        auto bytes = state_file::read_file(folder / (token + ".prev"), kBigFile);
        if (!bytes && bytes.error().why == state_file::Unread::Why::TooLarge) return fail(kRejectTooLarge);
        if (!bytes || !*bytes) return fail("Nothing to undo any more.");
        prev = std::move(**bytes);
    }
    if (!prev) {
        (void)reject_remove_file(at, abs, b);
    } else {
        // For example, a turn created a script with mode 0755 and the reject removed it: nothing
        // is present now, so the recorded 0755 applies. 0644 is used only if the record has no
        // mode.
        TRY_VOID(reject_put_file(at, abs, b, *prev, present.mode.value_or(record->mode.value_or(0644))));
    }
    std::error_code ignored;
    for (const char* ext : {".json", ".prev", ".now"}) fs::remove(folder / (token + ext), ignored);
    return record->abs;
}

Result<std::optional<std::string>> busy_with(const hostfs::At& at, const fs::path& root, const std::string& path) {
    const PlaceKey here = place_key(at.alias(), root);
    if (auto table = shells().lock()) {
        for (const auto& [key, shell] : **table)
            if (shell.place == here)
                return std::optional<std::string>(
                    "An agent's command is running in this worktree — reject when it has finished.");
    }
    TRY(const fs::path folder, dir());
    std::error_code ec;
    // Opened only to turn an unreadable store into an error. reject_records would return an empty
    // list for it, which would read as nothing being busy.
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    for (const auto& index : reject_records()) {
        // Only the last turn of a session can block here, and only while it has no end.
        if (!same_place(index, at.alias(), root) || index.turns.empty() || index.turns.back().end) continue;
        const auto& touched = index.turns.back().touched;
        if (std::find(touched.begin(), touched.end(), path) != touched.end())
            return std::optional<std::string>(
                "An agent is changing this file in its running turn — reject when the turn has ended.");
    }
    return std::optional<std::string>{};
}

std::optional<std::string> worktree_busy(const hostfs::At& at, const fs::path& root, const std::string& id) {
    static const std::string sentence = "Another session is working in this folder — try again when it has finished.";
    const PlaceKey here = place_key(at.alias(), root);
    if (auto table = shells().lock()) {
        for (const auto& [key, shell] : **table)
            if (key.first != id && shell.place == here) return sentence;
    }
    const std::uint64_t now = now_ms();
    for (const auto& index : reject_records()) {
        if (index.id == id || !same_place(index, at.alias(), root) || index.turns.empty() ||
            index.turns.back().end)
            continue;
        const std::uint64_t started = index.turns.back().started;
        // A start time in the future gives age 0 instead of wrapping round. An open turn blocks
        // for three hours: one started 7,200,000 ms ago still does, one started exactly 10,800,000
        // ms ago no longer does.
        const std::uint64_t age = now > started ? now - started : 0;
        if (age < 10'800'000) return sentence;
    }
    return std::nullopt;
}

bool unchanged_since(const hostfs::At& at, const fs::path& root, const fs::path& abs, const std::string& path,
                     const std::optional<TreeEntry>& entry) {
    if (at.here()) {
        struct stat st {};
        // lstat does not follow a link, so a link or folder at this path counts as no file. That
        // matches only when there is no entry either.
        if (::lstat(abs.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return !entry;
        // Given a path, git applies the file's configured conversions, such as line endings,
        // before hashing, so the result is comparable with the stored object. Permissions are not
        // compared.
        auto hash = git_line(at, root, {"hash-object", "--", path});
        if (!hash) return !entry;
        return entry && entry->object == *hash;
    }
    const auto meta = at.stat(abs);
    if (!meta.file || is_link(at, abs)) return !entry;
    if (!entry) return false;
    // A different size settles the answer without reading either content.
    if (entry->size && *entry->size != meta.size) return false;
    auto bytes = current(at, abs);
    auto stored = git_idx(at, root, {"cat-file", "blob", entry->object}, std::nullopt);
    return bytes && *bytes && stored && **bytes == *stored;
}

void prune_undo() {
    if (g_undo_writes.fetch_add(1) % kPruneEvery != 0) return;
    auto folder = undo_dir();
    if (!folder) return;
    std::vector<std::pair<fs::file_time_type, fs::path>> records;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        std::error_code time_ec;
        const auto t = fs::last_write_time(it->path(), time_ec);
        if (!time_ec) records.emplace_back(t, it->path());
    }
    if (records.size() <= kUndoKept) return;
    // Sorts oldest first, so the front of the list is what goes: with 203 records the first 3 are
    // dropped together with their contents.
    std::sort(records.begin(), records.end());
    const std::size_t drop = records.size() - kUndoKept;
    for (std::size_t i = 0; i < drop; ++i) {
        fs::path stem = records[i].second;
        stem.replace_extension();
        std::error_code ignored;
        for (const char* ext : {".json", ".prev", ".now"}) fs::remove(fs::path(stem.string() + ext), ignored);
    }
}

namespace testing {
void reset_undo_writes() { g_undo_writes.store(0); }
}  // namespace testing

}  // namespace corvex::review
