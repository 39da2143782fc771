/*
 * Compares git trees taken when a session's turns start and end, and works out which changed files
 * are the agent's own. Mark takes its tree before locking the stored record, then reloads it under
 * the lock, closes or opens a turn, counts closed turns and saves. Paths from touch and from shell
 * commands go through add_touched into one list, and that list later decides the own flag of a
 * change. A turn stores trees and counts; the readers lower down rebuild file lists from the trees
 * when asked.
 */
#include "review/turns.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "platform/platform.hpp"
#include "review/snapshot.hpp"

namespace corvex::review {
namespace {

std::vector<std::string> turns_split_nul(const std::string& bytes) { return text::split_nul(utf8::lossy(bytes)); }

// All or nothing: "12" and "+7" give 12 and 7, while "12x", an overflowing number or the "-" that
// numstat prints for a binary file gives 0.
std::uint32_t turns_count(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) return 0;
    return v;
}

// In git's modes 120000 is a symbolic link and 160000 a submodule.
bool turns_special(std::string_view mode) { return mode == "120000" || mode == "160000"; }

// Counts a closed turn: own files, their lines, and the others.
void turns_count_turn(Turn& t, const std::vector<FileChange>& list) {
    std::uint32_t files = 0, add = 0, del = 0, outside = 0;
    for (const auto& c : list) {
        if (c.own) {
            ++files;
            add += c.add;
            del += c.del;
        } else {
            ++outside;
        }
    }
    // Setting files, even to 0, marks the turn as counted. Changes by others raise only outside,
    // so a turn with nothing else has 0 files and mark drops it.
    t.files = files;
    t.add = add;
    t.del = del;
    t.outside = outside;
}

// Takes the larger of the stored counter and one past the last turn, so numbers of dropped turns
// are not given again: next 5 with last turn 3 gives 5 and stores 6.
std::uint32_t turns_next_number(Index& index) {
    std::uint32_t n = std::max<std::uint32_t>(index.next, 1);
    if (!index.turns.empty()) n = std::max(n, index.turns.back().n + 1);
    index.next = n + 1;
    return n;
}

// Looking at the last turn is enough, because mark closes an open turn before it appends another.
bool turns_open(const Index& index) { return !index.turns.empty() && !index.turns.back().end; }

// The changes with `own` set from the touched paths.
std::vector<FileChange> turns_own(std::vector<FileChange> list, const std::vector<std::string>& touched) {
    // An exact text match, so touched paths need git's form: relative to the worktree, with "/"
    // between parts, as worktree_path builds them.
    for (auto& c : list) c.own = std::find(touched.begin(), touched.end(), c.path) != touched.end();
    return list;
}

// The start of the turn a mark of `phase` would close, as the record stands:
// the open turn's, or for an end without one, the base the new turn starts at.
std::optional<std::string> turns_closing(const hostfs::At& at, const std::string& id, const std::string& top,
                                         std::string_view phase) {
    // The lock is held for the load alone, not for the snapshot that follows in mark. The answer
    // can therefore be outdated, and mark checks it again.
    Result<Index> index = [&] {
        std::lock_guard lock(store_lock());
        return load(id);
    }();
    // A failed load only means no early listing; mark loads again and returns that error itself.
    if (!index || !same_place(*index, at.alias(), top)) return std::nullopt;
    if (turns_open(*index)) return index->turns.back().start;
    if (phase != "end") return std::nullopt;
    // Must keep the same order as the end branch in mark, base first and then the last end, or the
    // early listing would not fit the turn made there.
    if (index->base) return index->base;
    if (!index->turns.empty()) return index->turns.back().end;
    return std::nullopt;
}

}  // namespace

Result<std::optional<Turn>> mark(const hostfs::At& at, const std::string& id, const std::string& cwd,
                                 std::string_view phase, const StartHook& on_start) {
    const auto top = toplevel(at, cwd);
    if (!top) return std::optional<Turn>{};
    // Read before the snapshot and given to the hook. The turn's own times use a second reading
    // taken under the lock, so the two can differ.
    const std::uint64_t clock = now_ms();
    // The turn this mark closes is listed with the snapshot. Should the
    // record change before the lock below, that turn is listed there instead.
    const std::optional<std::string> closing = turns_closing(at, id, *top, phase);
    std::string tree;
    std::optional<Result<std::vector<FileChange>>> listed;
    if (closing) {
        // No touched paths are passed, so own is false throughout this listing. It is set under
        // the lock, when the turn's touched list is complete.
        TRY(Now now, snapshot_changes(at, *top, *closing, {}));
        tree = std::move(now.tree);
        listed = std::move(now.changes);
    } else {
        TRY(tree, snapshot(at, *top));
    }
    if (phase == "start") {
        // Runs before the lock is taken, so the hook's work does not hold up the store. It is also
        // called when the start below turns out to repeat an open turn.
        if (on_start) on_start(at.alias(), id, *top, tree, clock);
    }

    std::lock_guard lock(store_lock());
    TRY(Index index, load(id));
    if (!same_place(index, at.alias(), *top)) {
        // The record belongs to another host or worktree, whose trees cannot be compared here, so
        // it begins anew. The counter is carried over: with next 8, the first turn here is 8.
        const std::uint32_t next = index.next;
        index = Index::fresh(index.id);
        index.root = utf8::lossy(*top);
        index.host = at.alias();
        index.next = next;
    }

    // The session's shell commands still running end here: what they changed
    // so far belongs to this turn.
    std::vector<std::string> started_trees;
    if (auto table = shells().lock()) {
        const PlaceKey here = place_key(at.alias(), *top);
        for (auto it = (*table)->begin(); it != (*table)->end();) {
            if (it->first.first == id) {
                // A command begun in another place is removed too, but its tree is not used, as it
                // cannot be compared with this worktree's tree.
                if (it->second.place == here) started_trees.push_back(it->second.tree);
                it = (*table)->erase(it);
            } else {
                ++it;
            }
        }
    }
    // Has to come before the branches below, since add_touched picks its list by whether a turn is
    // open now. A comparison that fails is skipped and does not fail the mark.
    for (const auto& from : started_trees)
        if (auto paths = changed_paths(at, *top, from, tree)) add_touched(index, std::move(*paths));

    const std::uint64_t now = now_ms();
    std::optional<std::uint32_t> result;
    if (phase == "end") {
        if (turns_open(index)) {
            index.turns.back().end = tree;
            index.turns.back().ended = now;
            result = index.turns.back().n;
        } else {
            // An end without an open turn records the work since the last known tree. With base A
            // and snapshot B it adds a turn from A to B whose started and ended times are equal;
            // if B equals A, or no earlier tree is known, no turn is added.
            std::optional<std::string> previous = index.base;
            if (!previous && !index.turns.empty()) previous = index.turns.back().end;
            if (previous && *previous != tree) {
                Turn t;
                t.n = turns_next_number(index);
                t.start = *previous;
                t.end = tree;
                t.started = now;
                t.ended = now;
                // Paths touched while no turn was open now belong to this one. A moved-from vector
                // has no promised content, so the clear is what empties it.
                t.touched = std::move(index.loose);
                index.loose.clear();
                result = t.n;
                index.turns.push_back(std::move(t));
            }
        }
    } else if (phase == "start") {
        // A repeated start with an unchanged tree returns the open turn and adds none.
        if (turns_open(index) && index.turns.back().start == tree) {
            result = index.turns.back().n;
        } else {
            // A start while a turn is open closes that turn, so one tree is both its end and the
            // next turn's start.
            if (turns_open(index)) {
                index.turns.back().end = tree;
                index.turns.back().ended = now;
            }
            Turn t;
            t.n = turns_next_number(index);
            t.start = tree;
            t.started = now;
            t.touched = std::move(index.loose);
            index.loose.clear();
            result = t.n;
            index.turns.push_back(std::move(t));
        }
    }

    for (auto& t : index.turns) {
        // Unset files means not yet counted, so turns left over from earlier marks are picked up
        // here as well.
        if (!t.end || t.files) continue;
        // The early listing fits only a turn with exactly its two trees. The list is copied, as
        // own depends on the touched paths of each turn.
        if (listed && *listed && closing == t.start && *t.end == tree) {
            turns_count_turn(t, turns_own(**listed, t.touched));
            continue;
        }
        // A listing that fails leaves the turn uncounted for the next mark,
        // rather than counting it empty and dropping it.
        if (auto list = changes(at, *top, t.start, *t.end, t.touched)) turns_count_turn(t, *list);
    }
    // Must run before empty turns are erased. If a turn from A to B changed only others' files it
    // is dropped, yet base becomes B, so a later end without a start compares with B and not with
    // A.
    for (auto it = index.turns.rbegin(); it != index.turns.rend(); ++it) {
        if (it->end) {
            index.base = *it->end;
            break;
        }
    }
    std::erase_if(index.turns, [](const Turn& t) { return t.end && t.files && *t.files == 0; });
    // The oldest turns go first: with 42 turns and a limit of 40, the first two are erased.
    if (index.turns.size() > kMaxTurns)
        index.turns.erase(index.turns.begin(),
                          index.turns.begin() + static_cast<std::ptrdiff_t>(index.turns.size() - kMaxTurns));

    // Searched by number after counting and erasing, so the copy has its counts, and the answer is
    // empty if the turn was dropped.
    std::optional<Turn> answer;
    if (result)
        for (const auto& t : index.turns)
            if (t.n == *result) answer = t;
    TRY_VOID(save(index));
    return answer;
}

// Climbs to the nearest existing folder, resolves links there and puts the remaining names back,
// so new and deleted files can be placed too. With top /w and cwd /w/src, "./a/b.txt" gives
// "src/a/b.txt" even if the folder a does not exist. A link in the last name is not followed.
std::optional<std::string> worktree_path(const hostfs::At& at, const std::string& top, const std::string& cwd,
                                         const std::string& path) {
    if (path.empty()) return std::nullopt;
    fs::path joined;
    if (path.starts_with("/")) {
        joined = path;
    } else if (path.starts_with("~/")) {
        std::optional<std::string> home =
            at.here() ? platform::home_from([](std::string_view name) -> std::optional<std::string> {
                auto v = platform::env_text(name);
                // Falls back to USERPROFILE, which Windows sets, when HOME is unset or empty.
                if ((!v || v->empty()) && name == "HOME") return platform::env_text("USERPROFILE");
                return v;
            })
                      : hostfs::home(*at.alias());
        if (!home) return std::nullopt;
        joined = fs::path(*home) / path.substr(2);
    } else {
        std::string_view rest = path;
        while (rest.starts_with("./")) rest.remove_prefix(2);
        joined = fs::path(cwd) / rest;
    }
    std::vector<std::string> names;
    fs::path level = joined;
    while (true) {
        // Stops at the root, which has no filename. A path ending in "/" has none either and gives
        // no result.
        if (!level.has_filename() || !level.has_parent_path() || level.parent_path() == level) return std::nullopt;
        names.push_back(level.filename().string());
        level = level.parent_path();
        if (at.stat(level).dir) break;
    }
    auto real = real_path(at, level);
    auto real_top = real_path(at, top);
    if (!real || !real_top) return std::nullopt;
    fs::path whole = *real;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        if (*it != "." && *it != "..") whole /= *it;
    // Both sides are resolved, so a link on the way to the worktree does not matter. An empty
    // result or a leading ".." means outside, and "." is the worktree itself.
    const auto rel = whole.lexically_relative(*real_top);
    if (rel.empty() || rel == "." || rel.begin()->string() == "..") return std::nullopt;
    std::string out;
    for (const auto& part : rel) {
        if (!out.empty()) out += '/';
        out += part.string();
    }
    return out;
}

Status touch(const hostfs::At& at, const std::string& id, const std::string& cwd,
             const std::vector<std::string>& paths) {
    const auto top = toplevel(at, cwd);
    if (!top) return {};
    std::vector<std::string> rel;
    // Paths are resolved before the lock, because each one may need several file system calls on
    // the host.
    for (const auto& p : paths)
        if (auto r = worktree_path(at, *top, cwd, p)) rel.push_back(std::move(*r));
    if (rel.empty()) return {};
    std::lock_guard lock(store_lock());
    TRY(Index index, load(id));
    // Unlike mark, this does not restart a record of another place; the paths are dropped.
    if (!same_place(index, at.alias(), *top)) return {};
    add_touched(index, std::move(rel));
    return save(index);
}

namespace {

// The changed files from one diff's listing. It gives both kinds of record:
// the raw ones (a description starting with ":" and a path) come first, then
// the line counts.
std::vector<FileChange> turns_listed(const hostfs::At& at, const fs::path& root, const std::string& both,
                                     const std::vector<std::string>& touched) {
    std::vector<FileChange> list;
    const auto pieces = turns_split_nul(both);
    std::size_t i = 0;
    // Raw records come as pairs, such as ":100644 100644 <id> <id> M" and then "src/a.c". The step
    // of two relies on --no-renames, as a rename record would carry two paths. Line counts start
    // with a digit or "-", which ends the loop.
    for (; i + 1 < pieces.size() && pieces[i].starts_with(":"); i += 2) {
        std::string_view desc = pieces[i];
        while (desc.starts_with(":")) desc.remove_prefix(1);
        std::vector<std::string_view> fields;
        std::size_t pos = 0;
        while (true) {
            const std::size_t sp = desc.find(' ', pos);
            fields.push_back(desc.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos));
            if (sp == std::string_view::npos) break;
            pos = sp + 1;
        }
        FileChange c;
        c.path = pieces[i + 1];
        // Field 4 is the status, of which the first letter is kept; fields 0 and 1 are the old and
        // new mode. Either one can make the change special, so a file replaced by a link counts.
        c.status = fields.size() > 4 && !fields[4].empty() ? std::string(1, fields[4].front()) : "M";
        c.special = (fields.size() > 0 && turns_special(fields[0])) || (fields.size() > 1 && turns_special(fields[1]));
        list.push_back(std::move(c));
    }
    // A path listed twice (names that differ only in bytes that are not
    // UTF-8) takes its counts at its first place.
    std::unordered_map<std::string_view, std::size_t> first;
    // The keys point into the paths in list, so list must not grow, shrink or be reordered until
    // the counts are read. The erase and the sort come later for that reason.
    for (std::size_t k = 0; k < list.size(); ++k) first.emplace(list[k].path, k);
    for (; i < pieces.size(); ++i) {
        const std::string& piece = pieces[i];
        const std::size_t t1 = piece.find('\t');
        if (t1 == std::string::npos) continue;
        const std::size_t t2 = piece.find('\t', t1 + 1);
        if (t2 == std::string::npos) continue;
        const std::string_view added = std::string_view(piece).substr(0, t1);
        const std::string_view deleted = std::string_view(piece).substr(t1 + 1, t2 - t1 - 1);
        // "3<tab>1<tab>src/a.c" gives 3 added and 1 deleted. The path is all that follows the
        // second tab, so tabs inside a name survive.
        const auto at_path = first.find(std::string_view(piece).substr(t2 + 1));
        if (at_path == first.end()) continue;
        FileChange& c = list[at_path->second];
        c.binary = added == "-";
        c.add = turns_count(added);
        c.del = turns_count(deleted);
    }
    std::vector<std::string> deleted;
    for (const auto& c : list)
        if (c.status == "D") deleted.push_back(c.path);
    // A path absent from the end tree can still be on disk, so deletions are checked there and
    // those that big_files returns are removed.
    const auto big = big_files(at, root, deleted);
    if (!big.empty())
        std::erase_if(list, [&](const FileChange& c) {
            return c.status == "D" && std::find(big.begin(), big.end(), c.path) != big.end();
        });
    list = turns_own(std::move(list), touched);
    // Stable, so of two equal paths the one holding the counts stays first.
    std::stable_sort(list.begin(), list.end(), [](const FileChange& a, const FileChange& b) { return a.path < b.path; });
    return list;
}

}  // namespace

Result<std::vector<FileChange>> changes(const hostfs::At& at, const fs::path& root, const std::string& start,
                                        const std::string& end, const std::vector<std::string>& touched) {
    if (start == end) return std::vector<FileChange>{};
    // With -r git lists files inside changed folders, and with -z it ends records with NUL and
    // leaves paths unquoted, as turns_listed needs.
    TRY(const std::string both,
        git_idx(at, root, {"diff-tree", "-r", "-z", "--no-renames", "--raw", "--numstat", start, end}, std::nullopt));
    return turns_listed(at, root, both, touched);
}

Result<Now> snapshot_changes(const hostfs::At& at, const fs::path& root, const std::string& start,
                             const std::vector<std::string>& touched) {
    TRY(Snap taken, snapshot_listing(at, root, start));
    Now now{std::move(taken.tree), std::vector<FileChange>{}};
    if (start == now.tree) return now;
    // A listing that came with the snapshot saves a second git run. If the fallback fails, the
    // error stays in now.changes and the tree is still returned, so mark can close the turn and
    // leave it uncounted.
    if (taken.listing)
        now.changes = turns_listed(at, root, *taken.listing, touched);
    else
        now.changes = changes(at, root, start, now.tree, touched);
    return now;
}

Result<std::vector<std::string>> changed_paths(const hostfs::At& at, const fs::path& root, const std::string& a,
                                               const std::string& b) {
    if (a == b) return std::vector<std::string>{};
    TRY(auto out, git_idx(at, root, {"diff-tree", "-r", "-z", "--no-renames", "--name-only", a, b}, std::nullopt));
    return turns_split_nul(out);
}

void add_touched(Index& index, std::vector<std::string> paths) {
    auto& list = turns_open(index) ? index.turns.back().touched : index.loose;
    for (auto& p : paths) {
        // At the limit the remaining paths are dropped without an error: with 1999 entries and
        // three new paths, only the first is added.
        if (list.size() >= kMaxTouched) break;
        if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
    }
}

Result<std::optional<TreeEntry>> entry(const hostfs::At& at, const fs::path& root, const std::string& tree,
                                       const std::string& path) {
    TRY(auto out, git_idx(at, root, {"ls-tree", "-l", "-z", tree, "--", path}, std::nullopt));
    for (const auto& record : turns_split_nul(out)) {
        const std::size_t tab = record.find('\t');
        // Requires the full path to match, so an entry that git lists for another name is not
        // taken.
        if (tab == std::string::npos || record.substr(tab + 1) != path) continue;
        std::vector<std::string> fields;
        std::size_t pos = 0;
        const std::string desc = record.substr(0, tab);
        // Splits "100644 blob <id>     120" into mode, type, id and size. Runs of spaces are
        // skipped because git pads the size; for a folder or submodule it prints "-", which leaves
        // size unset.
        while (pos < desc.size()) {
            while (pos < desc.size() && (desc[pos] == ' ' || desc[pos] == '\t')) ++pos;
            std::size_t endp = pos;
            while (endp < desc.size() && desc[endp] != ' ' && desc[endp] != '\t') ++endp;
            if (endp > pos) fields.push_back(desc.substr(pos, endp - pos));
            pos = endp;
        }
        if (fields.size() < 3) continue;
        TreeEntry e{fields[0], fields[2], std::nullopt};
        if (fields.size() > 3) {
            std::uint64_t size = 0;
            auto [p, ec] = std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), size);
            if (ec == std::errc() && p == fields[3].data() + fields[3].size()) e.size = size;
        }
        return std::optional<TreeEntry>(std::move(e));
    }
    return std::optional<TreeEntry>{};
}

Result<std::optional<std::string>> blob(const hostfs::At& at, const fs::path& root, const std::string& tree,
                                        const std::string& path) {
    TRY(auto e, entry(at, root, tree, path));
    if (!e) return std::optional<std::string>{};
    // These bytes skip the lossy UTF-8 step used for listings, so binary content is returned
    // unchanged.
    TRY(auto bytes, git_idx(at, root, {"cat-file", "blob", e->object}, std::nullopt));
    return std::optional<std::string>(std::move(bytes));
}

// A git failure and a missing entry both give none; entry tells them apart.
std::optional<std::string> mode_in(const hostfs::At& at, const fs::path& root, const std::string& tree,
                                   const std::string& path) {
    auto e = entry(at, root, tree, path);
    if (!e || !*e) return std::nullopt;
    return (*e)->mode;
}

Result<std::optional<std::string>> current(const hostfs::At& at, const fs::path& path) {
    auto bytes = at.read_all(path);
    if (!bytes) {
        // Tells the cases apart by message text, so rewording these two errors in read_all would
        // turn a missing file into a failure.
        if (bytes.error().message == "missing" || bytes.error().message == "not a file")
            return std::optional<std::string>{};
        return fail("The file cannot be read (" + bytes.error().message + ").");
    }
    return std::optional<std::string>(std::move(*bytes));
}

bool is_link(const hostfs::At& at, const fs::path& path) {
    if (at.here()) {
        // lstat describes the link itself, where stat would follow it to its target.
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
    }
    // On another host the parent folder is listed to find the entry's link flag. A failed listing
    // or a missing name gives false.
    if (!path.has_parent_path() || !path.has_filename()) return false;
    auto listed = at.list(path.parent_path());
    if (!listed) return false;
    for (const auto& e : *listed)
        if (e.name == path.filename().string()) return e.link;
    return false;
}

Result<Turn> turn_of(const Index& index, std::uint32_t n) {
    for (const auto& t : index.turns)
        if (t.n == n) return t;
    return fail("This turn is no longer kept.");
}

Result<std::string> end_or_now(const hostfs::At& at, const fs::path& root, const Turn& turn) {
    if (turn.end) return *turn.end;
    return snapshot(at, root);
}

Result<std::vector<Index>> project(const hostfs::At& at, const std::string& cwd) {
    const auto top = toplevel(at, cwd);
    if (!top) return std::vector<Index>{};
    TRY(const fs::path folder, dir());
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return fail(ec.message());
    std::vector<Index> out;
    // On an error, increment makes the iterator equal to the end, so the loop stops and the check
    // after it reports the failure. A single unreadable or foreign record is just skipped.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (it->path().extension() != ".json") continue;
        auto bytes = state_file::read_file(it->path(), kMaxRecordBytes);
        if (!bytes || !*bytes) continue;
        auto index = parse_index(**bytes);
        if (!index || !same_place(*index, at.alias(), *top)) continue;
        // An open turn has no counts yet, so a session with nothing but an open turn is left out.
        if (std::any_of(index->turns.begin(), index->turns.end(),
                        [](const Turn& t) { return t.files && *t.files > 0; }))
            out.push_back(std::move(*index));
    }
    if (ec) return fail(ec.message());
    return out;
}

Result<Json> files_json(const std::string& id, std::uint32_t n) {
    TRY(const Index index, load(id));
    // The host comes from the record, so the caller need not know where the session ran.
    TRY(const hostfs::At at, hostfs::At::of(index.host));
    TRY(const Turn turn, turn_of(index, n));
    const auto listed = [](const std::vector<FileChange>& list) {
        Json out = Json::array();
        for (const auto& c : list) out.push_back(c.to_json());
        return out;
    };
    if (turn.end) {
        TRY(const auto list, changes(at, index.root, turn.start, *turn.end, turn.touched));
        return listed(list);
    }
    TRY(const Now now, snapshot_changes(at, index.root, turn.start, turn.touched));
    // The snapshot can succeed while its listing fails, so that second error is returned here.
    if (!now.changes) return std::unexpected(now.changes.error());
    return listed(*now.changes);
}

Result<Json> turns_json(const std::string& id, const std::optional<std::string>& cwd, const hostfs::At& at) {
    TRY(const Index index, load(id));
    Json out = index.to_json();
    if (cwd && !cwd->empty()) out["git"] = toplevel(at, *cwd).has_value();
    return out;
}

}  // namespace corvex::review
