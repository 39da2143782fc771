#include "review/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "base/fd_io.hpp"
#include "base/random_token.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"
#include "review/tree_write.hpp"

namespace corvex::review {
namespace {

Poisonable<std::map<PlaceKey, Recent>>& recent_table() {
    static Poisonable<std::map<PlaceKey, Recent>> table;
    return table;
}

Poisonable<std::map<std::string, std::optional<std::string>>>& hosts_table() {
    static Poisonable<std::map<std::string, std::optional<std::string>>> table;
    return table;
}

bool snapshot_tree_id(std::string_view t) {
    if (t.size() < 40 || t.size() > 64) return false;
    for (char c : t)
        if (!(text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

std::vector<std::string> snapshot_split_nul(const std::string& bytes) {
    const std::string names = utf8::lossy(bytes);
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < names.size()) {
        std::size_t nul = names.find('\0', pos);
        if (nul == std::string::npos) nul = names.size();
        if (nul > pos) out.push_back(names.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return out;
}

// NUL-separated names as git wrote them: the bytes stay as they are, since
// they go back to git.
std::vector<std::string> snapshot_names(std::string_view bytes) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t nul = bytes.find('\0', pos);
        if (nul == std::string_view::npos) nul = bytes.size();
        if (nul > pos) out.emplace_back(bytes.substr(pos, nul - pos));
        pos = nul + 1;
    }
    return out;
}

Result<std::string> snapshot_git(const hostfs::At& at, const fs::path& root, const std::vector<std::string>& args) {
    try {
        return git_idx(at, root, args, std::nullopt);
    } catch (const std::exception&) {
        return fail("git");
    }
}

// Whether a listed name is an attributes or modules file. The diff reads
// those from the index when the worktree has none, and the private copy then
// differs from the real index that `diff-tree` would read.
bool snapshot_steers_diff(std::string_view name) {
    const std::size_t slash = name.rfind('/');
    const std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    return base == ".gitattributes" || base == ".gitmodules";
}

// Here the worktree's own index already knows every unchanged file by its
// stat data, so only what differs from it is looked at: the tracked files
// git's stat check finds changed or gone, and the untracked, unignored ones.
// A copy of the index gets just those (hashed once), and its tree is written;
// the copy's cached trees spare every folder nothing changed in.
Result<Snap> snapshot_here(const hostfs::At& at, const fs::path& root, const fs::path& store,
                           const std::string* since) {
    Result<std::string> tracked = fail("git");
    Result<std::string> untracked = fail("git");
    std::thread second([&] {
        tracked = snapshot_git(at, root, {"diff-files", "-z", "--name-only", "--no-renames", "--relative"});
    });
    std::thread third([&] {
        untracked = snapshot_git(at, root, {"ls-files", "-z", "--others", "--exclude-standard"});
    });
    // The copy is made while the two listings still run. It goes whatever
    // happens next.
    const fs::path copy = store / ("idx-" + random_token());
    struct Removed {
        const fs::path& copy;
        ~Removed() {
            std::error_code ec;
            fs::remove(copy, ec);
            fs::remove(fs::path(copy.string() + ".lock"), ec);
        }
    } removed{copy};
    // The object store and its format come with the index's path: the trees
    // are then written here, unless the repository asks for what only git
    // does when it writes an object (shared permissions, synced files).
    std::optional<fs::path> objects;
    auto real_index = git_line(at, root,
                               {"rev-parse", "--path-format=absolute", "--git-path", "index", "--git-path", "objects",
                                "--show-object-format"});
    if (real_index) {
        const auto lines = text::lines(*real_index);
        if (lines.size() == 3 && lines[2] == "sha1") {
            objects = fs::path(lines[1]);
            real_index = std::string(lines[0]);
        } else {
            // A path with a line break in it: asked alone, as before.
            real_index = git_line(at, root, {"rev-parse", "--path-format=absolute", "--git-path", "index"});
        }
    }
    Status copied;
    if (real_index) {
        const fs::path index(*real_index);
        if (at.stat(index).file) {
            copied = at.copy(index, copy);
            if (copied) keep_mtime(index, copy);
        }
    }
    // update-index starts as soon as the copy is there, reading its paths
    // from a pipe filled once the listings are known: its start and its read
    // of the index overlap the listings instead of following them.
    const std::vector<std::string> stage = {"update-index", "--add", "--remove", "--replace", "-z", "--stdin"};
    UniqueFd feed;
    Result<hostfs::Ran> staged = fail("git");
    std::thread stager;
    int ends[2];
    if (real_index && copied && ::pipe2(ends, O_CLOEXEC) == 0) {
        feed = UniqueFd(ends[1]);
        UniqueFd in(ends[0]);
        try {
            stager = std::thread([&, fd = in.get()] {
                try {
                    staged = at.git_fed(root, stage, copy, fd);
                } catch (const std::exception&) {
                    staged = fail("git");
                }
            });
            (void)in.release();
        } catch (const std::system_error&) {
            feed.reset();  // no thread: staged the usual way below
        }
    }
    // On every way out the pipe is closed first, so that update-index ends.
    struct Fed {
        UniqueFd& feed;
        std::thread& stager;
        ~Fed() {
            feed.reset();
            if (stager.joinable()) stager.join();
        }
    };
    std::optional<Fed> fed;
    fed.emplace(feed, stager);
    if (objects) {
        try {
            auto set = at.git(root, {"config", "-z", "--get-regexp", "^core\\.(sharedrepository|fsync|fsyncobjectfiles)$"},
                              std::nullopt);
            if (!set || set->code != 1) objects.reset();
        } catch (const std::exception&) {
            objects.reset();
        }
    }
    second.join();
    third.join();
    if (!real_index) return std::unexpected(std::move(real_index).error());
    if (!tracked) return std::unexpected(std::move(tracked).error());
    if (!untracked) return std::unexpected(std::move(untracked).error());

    const std::vector<std::string> changed = snapshot_names(*tracked);
    std::vector<std::string> others = snapshot_names(*untracked);
    // A repository inside the worktree is listed as its folder; it goes in
    // as that repository's commit.
    for (auto& o : others)
        while (o.size() > 1 && o.back() == '/') o.pop_back();
    const std::vector<std::string> big = big_files(at, root, others);
    std::string input;
    // Changed tracked files first, so that a file that became a folder is
    // gone before the files in it come in.
    for (const auto& p : changed) input.append(p).push_back('\0');
    std::size_t b = 0;
    for (const auto& o : others) {
        if (b < big.size() && big[b] == o) {
            ++b;
            continue;
        }
        input.append(o).push_back('\0');
    }

    if (!copied) return std::unexpected(std::move(copied).error());
    if (feed.valid()) {
        // A write that fails means update-index ended early; its own answer
        // below says why.
        (void)fd_io::write_all(feed.get(), input, fd_io::Sink::Pipe);
        fed.reset();
        TRY(auto ran, std::move(staged));
        if (ran.code != 0) return fail(std::move(ran.err));
    } else if (!input.empty()) {
        TRY(auto ran, at.git(root, stage, copy, std::move(input)));
        if (ran.code != 0) return fail(std::move(ran.err));
    }
    // The changes since `since` are read from the staged copy while its tree
    // is written: the copy holds exactly the entries the tree gets (entries
    // only intended to be added are left out of both), so the listing is the
    // one `diff-tree` of the two trees prints, without waiting for the tree.
    const bool list = since && std::none_of(changed.begin(), changed.end(), snapshot_steers_diff) &&
                      std::none_of(others.begin(), others.end(), snapshot_steers_diff);
    std::optional<std::string> listing;
    auto read_listing = [&] {
        try {
            auto out = git_idx(at, root,
                               {"diff-index", "--cached", "--ita-invisible-in-index", "-r", "-z", "--no-renames",
                                "--raw", "--numstat", *since},
                               copy);
            if (out) listing = std::move(*out);
        } catch (const std::exception&) {
            // Left unread: the caller asks diff-tree.
        }
    };
    // The trees are written here when the copy and the store allow it, else
    // by write-tree. Either looks up every object the new trees name: that is
    // what refuses a snapshot of a damaged repository whose blobs are gone
    // (here by leaving it to write-tree, whose error then stands).
    std::optional<std::string> written;
    auto write_here = [&] {
        try {
            written = tree_write::write_trees(copy, *objects);
        } catch (const std::exception&) {
            written.reset();  // write-tree then
        }
    };
    struct Joined {
        std::thread& thread;
        ~Joined() {
            if (thread.joinable()) thread.join();
        }
    };
    // A new thread can be slow to get a processor here, so the listing, the
    // longer of the two, starts on this one at once.
    std::thread other;
    std::optional<Joined> joined;
    joined.emplace(other);
    try {
        if (objects)
            other = std::thread(write_here);
        else if (list)
            other = std::thread(read_listing);
    } catch (const std::system_error&) {
        if (objects) write_here();
    }
    if (objects) {
        if (list) read_listing();
        if (other.joinable()) other.join();
    } else if (list && !other.joinable()) {
        read_listing();
    }
    if (!written) {
        TRY(std::string tree, git_idx(at, root, {"write-tree"}, copy));
        written = std::move(tree);
    }
    joined.reset();
    return Snap{std::move(*written), std::move(listing)};
}

// On a host, whose file service offers staging only through `git add`: the
// whole worktree is staged into a copy of the index beside the real one.
Result<std::string> snapshot_by_adding(const hostfs::At& at, const fs::path& root) {
    TRY(const std::string real_index,
        git_line(at, root, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
    const fs::path copy = real_index + ".cloud-" + random_token();
    if (at.stat(real_index).file) TRY_VOID(at.copy(real_index, copy));
    std::vector<std::string> untracked;
    if (auto listed = git_idx(at, root, {"ls-files", "-z", "--others", "--exclude-standard"}, std::nullopt))
        untracked = snapshot_split_nul(*listed);
    std::vector<std::string> add = {"add", "-A", "--", "."};
    for (const auto& big : big_files(at, root, untracked)) add.push_back(":(exclude,literal)" + big);
    auto added = git_idx(at, root, add, copy);
    Result<std::string> tree = added ? git_idx(at, root, {"write-tree"}, copy) : Result<std::string>(added);
    (void)at.remove(copy);
    (void)at.remove(fs::path(copy.string() + ".lock"));
    if (!added) return std::unexpected(std::move(added).error());
    return tree;
}

Result<Snap> snapshot_since(const hostfs::At& at, const fs::path& root, const std::string* since);

}  // namespace

Result<std::string> git_idx(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args,
                            const std::optional<fs::path>& index) {
    TRY(auto ran, at.git(utf8::lossy(folder.string()), args, index));
    if (ran.code != 0) return fail(std::move(ran.err));
    return std::move(ran.out);
}

Result<std::string> git_line(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args) {
    TRY(auto out, git_idx(at, folder, args, std::nullopt));
    return std::string(utf8::trim(utf8::lossy(out)));
}

std::optional<std::string> toplevel(const hostfs::At& at, std::string_view folder) {
    if (folder.empty()) return std::nullopt;
    if (!at.stat(fs::path(folder)).dir) return std::nullopt;
    auto top = git_line(at, folder, {"rev-parse", "--show-toplevel"});
    if (!top || top->empty()) return std::nullopt;
    return *top;
}

void keep_mtime(const fs::path& from, const fs::path& to) {
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) return;
    const int fd = ::open(to.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const struct timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
    (void)::futimens(fd, times);
    ::close(fd);
}

std::vector<std::string> big_files(const hostfs::At& at, const fs::path& root, const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    if (paths.empty()) return out;
    if (at.here()) {
        for (const auto& p : paths) {
            struct stat st {};
            if (::lstat((root / p).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                static_cast<std::uint64_t>(st.st_size) > kBigFile)
                out.push_back(p);
        }
        return out;
    }
    std::vector<fs::path> abs;
    for (const auto& p : paths) abs.push_back(root.string() + "/" + p);
    const auto metas = at.stat_many(abs);
    for (std::size_t i = 0; i < paths.size() && i < metas.size(); ++i)
        if (metas[i].file && metas[i].size > kBigFile) out.push_back(paths[i]);
    return out;
}

bool too_big_untracked(const hostfs::At& at, const fs::path& root, const std::string& path) {
    return !big_files(at, root, {path}).empty();
}

namespace {

Result<Snap> snapshot_since(const hostfs::At& at, const fs::path& root, const std::string* since) {
    Snap taken;
    if (at.here()) {
        TRY(const fs::path store, dir());
        TRY(taken, snapshot_here(at, root, store, since));
    } else {
        TRY(taken.tree, snapshot_by_adding(at, root));
    }
    taken.tree = std::string(utf8::trim(utf8::lossy(taken.tree)));
    if (!snapshot_tree_id(taken.tree)) return fail("git write-tree gave no tree");
    if (auto table = recent_table().lock()) (**table)[place_key(at.alias(), root)] = Recent{taken.tree, now_ms()};
    return taken;
}

}  // namespace

Result<std::string> snapshot(const hostfs::At& at, const fs::path& root) {
    TRY(Snap taken, snapshot_since(at, root, nullptr));
    return std::move(taken.tree);
}

Result<Snap> snapshot_listing(const hostfs::At& at, const fs::path& root, const std::string& since) {
    return snapshot_since(at, root, &since);
}

PlaceKey place_key(const std::optional<std::string>& host, const fs::path& root) {
    return PlaceKey{host, root.string()};
}

bool same_place(const Index& index, const std::optional<std::string>& host, const fs::path& root) {
    return index.root == utf8::lossy(root.string()) && index.host == host;
}

std::optional<Recent> recent(const std::optional<std::string>& host, const fs::path& root) {
    auto table = recent_table().lock();
    if (!table) return std::nullopt;
    auto it = (*table)->find(place_key(host, root));
    if (it == (*table)->end()) return std::nullopt;
    return it->second;
}

void note_host(const std::string& id, const std::optional<std::string>& host) {
    if (auto table = hosts_table().lock()) (**table)[id] = host;
}

std::optional<std::optional<std::string>> noted_host(const std::string& id) {
    auto table = hosts_table().lock();
    if (!table) return std::nullopt;
    auto it = (*table)->find(id);
    if (it == (*table)->end()) return std::nullopt;
    return it->second;
}

Poisonable<ShellTable>& shells() {
    static Poisonable<ShellTable> table;
    return table;
}

std::optional<fs::path> real_path(const hostfs::At& at, const fs::path& path) {
    if (at.here()) {
        std::error_code ec;
        fs::path real = fs::canonical(path, ec);
        if (ec) return std::nullopt;
        return real;
    }
    const hostfs::Meta m = at.stat(utf8::lossy(path.string()));
    if (m.exists && !m.real.empty()) return fs::path(m.real);
    return std::nullopt;
}

}  // namespace corvex::review
