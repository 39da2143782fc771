/*
 * Records a session's worktree states as commits under its own refs and holds helpers shared by
 * the rewind operations. remember() runs at a turn's start: under the book lock it lets a recovery
 * finish, loads the book, wraps the given tree in a commit, claims a numbered ref for it and saves
 * the book last. snap() makes such a tree from the present worktree through a copy of the index,
 * so the user's staging is untouched. place() and tree_of() turn a session and a number into a
 * folder and a tree.
 */
#include "rewind/remember.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "base/random_token.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "hostfs/hostfs.hpp"
#include "review/snapshot.hpp"
#include "review/store.hpp"
#include "review/turns.hpp"

namespace corvex::rewind {
namespace {

bool rewind_object_id(std::string_view t) {
    if (t.size() < 40 || t.size() > 64) return false;
    return std::all_of(t.begin(), t.end(), [](char c) {
        return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

void rewind_log(const std::string& message) { std::fprintf(stderr, "rewind: %s\n", message.c_str()); }

std::vector<std::string> rewind_split_nul(const std::string& bytes) { return text::split_nul(utf8::lossy(bytes)); }

}  // namespace

std::string refname(std::string_view session, std::string_view name) {
    return "refs/corvex/turns/" + std::string(session) + "/" + std::string(name);
}

Result<std::string> snap(const Op& op, const fs::path& folder) {
    TRY(const std::string real_index,
        op.line(folder, {"rev-parse", "--path-format=absolute", "--git-path", "index"}));
    TRY(const fs::path store, review::dir());
    const fs::path copy = store / ("idx-" + random_token());
    std::error_code ec;
    // A repository where nothing was ever added has no index; git then starts from an empty one at
    // the copy's path.
    if (fs::is_regular_file(real_index, ec)) {
        fs::copy_file(real_index, copy, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(ec.message());
        // Git compares file times with the index's own time to spot files changed just after it
        // was written. A newer time on the copy could make such a file pass as unchanged.
        review::keep_mtime(real_index, copy);
    }
    std::vector<std::string> untracked;
    if (auto listed = op.git_env(folder, {"ls-files", "-z", "--others", "--exclude-standard"}))
        untracked = rewind_split_nul(*listed);
    std::vector<std::string> add = {"add", "-A", "--", "."};
    const auto here = *hostfs::At::of(std::nullopt);
    for (const auto& big : review::big_files(here, folder, untracked)) add.push_back(":(exclude,literal)" + big);
    auto added = op.git_env(folder, add, copy);
    Result<std::string> tree = added ? op.git_env(folder, {"write-tree"}, copy) : Result<std::string>(added);
    // Both are removed before the results are looked at, so a failed step leaves no copy behind; a
    // git killed at the deadline can leave the ".lock".
    fs::remove(copy, ec);
    fs::remove(fs::path(copy.string() + ".lock"), ec);
    if (!added) return fail(std::move(added).error());
    if (!tree) return fail(std::move(tree).error());
    const std::string id(utf8::trim(utf8::lossy(*tree)));
    if (!rewind_object_id(id)) return fail("git write-tree gave no tree");
    return id;
}

// The commit moves no branch and stays unreferenced until create_ref names it. Passing the
// identity by environment makes this work where git has no user configured.
Result<std::string> commit_of(const Op& op, const fs::path& folder, const std::string& tree,
                              const std::optional<std::string>& parent, const std::string& message) {
    std::vector<std::string> args = {"commit-tree", tree, "-m", message};
    if (parent) {
        args.push_back("-p");
        args.push_back(*parent);
    }
    TRY(auto out, op.git_env(folder, args, std::nullopt,
                             {{"GIT_AUTHOR_NAME", kIdentityName},
                              {"GIT_AUTHOR_EMAIL", kIdentityEmail},
                              {"GIT_COMMITTER_NAME", kIdentityName},
                              {"GIT_COMMITTER_EMAIL", kIdentityEmail}}));
    const std::string id(utf8::trim(utf8::lossy(out)));
    if (!rewind_object_id(id)) return fail("git commit-tree gave no commit");
    return id;
}

// Empty for a repository without commits and also when git fails or times out; callers cannot tell
// these apart.
std::optional<std::string> head(const Op& op, const fs::path& folder) {
    auto out = op.line(folder, {"rev-parse", "-q", "--verify", "HEAD^{commit}"});
    if (!out || !rewind_object_id(*out)) return std::nullopt;
    return *out;
}

// Trying first and looking second leaves no gap in which another process could take the name
// unnoticed. If the name is not there either, the first command's error is the one returned.
Result<bool> create_ref(const Op& op, const fs::path& folder, const std::string& ref, const std::string& commit) {
    auto made = op.git_env(folder, {"update-ref", ref, commit, ""});
    if (made) return true;
    // Taken already (the old value "" means "must not exist"): say so, so
    // that the caller moves on to the next number.
    if (auto there = op.git_env(folder, {"show-ref", "--verify", "--quiet", ref})) return false;
    return fail(std::move(made).error());
}

void remember(const std::optional<std::string>& host, const std::string& id, const std::filesystem::path& root,
              const std::string& tree, std::uint64_t at_ms, const RecoverFirst& recover_first) {
    if (host) return;
    if (!review::safe_id(id)) {
        rewind_log("bad session id");
        return;
    }
    // The quick span starts here, so waiting for the lock and running the recovery use it up too.
    const Op op = Op::quick();
    std::lock_guard lock(book_lock());
    // The callback runs with the book lock held and must not take it itself, as std::mutex is not
    // recursive. Loading comes afterwards to pick up a book the recovery may have changed.
    if (recover_first) recover_first(root);  // an unfinished going back first
    auto loaded = load(id);
    if (!loaded) {
        rewind_log(loaded.error().message);
        return;
    }
    Book book = std::move(*loaded);
    const std::string root_text = utf8::lossy(root.string());
    // A fresh book, whose root is empty, comes through here as well. The same folder reached
    // through a link does not count as a change.
    if (book.root != root_text && !same_entry(book.root, root)) {
        std::error_code ec;
        if (!book.root.empty() && fs::is_directory(book.root, ec))
            for (const auto& p : book.points)
                (void)op.git_env(book.root, {"update-ref", "-d", refname(id, std::to_string(p.n))});
        Book fresh = Book::fresh(id);
        fresh.root = root_text;
        // The counters carry over so that a number already given out in this session is not
        // reused.
        fresh.next = book.next;
        fresh.next_saved = book.next_saved;
        book = std::move(fresh);
    }
    // Only the newest point is compared, so trees A, B, A give three points. A clock that went
    // back gives age 0 instead of wrapping: last 5000 and now 4000 counts as just recorded.
    if (!book.points.empty() && book.points.back().tree == tree) {
        const std::uint64_t last = book.points.back().at;
        const std::uint64_t age = at_ms > last ? at_ms - last : 0;
        if (age < kSameTreeMs) return;
    }
    const auto parent = head(op, root);
    auto commit = commit_of(op, root, tree, parent, kPointMessage);
    if (!commit) {
        rewind_log(commit.error().message);
        return;
    }
    std::uint32_t n = 0;
    // A ref can outlive its book, as when a damaged book is replaced by a fresh one, so taken
    // numbers are skipped. After 1001 taken ones it gives up.
    for (int tries = 0;; ++tries) {
        n = number_point(book);
        auto made = create_ref(op, root, refname(id, std::to_string(n)), *commit);
        if (!made) {
            rewind_log(made.error().message);
            return;
        }
        if (*made) break;
        if (tries >= 1000) {
            rewind_log("no free checkpoint number");
            return;
        }
    }
    book.points.push_back(Point{n, tree, *commit, parent, at_ms});
    // Oldest first: a 101st point drops the front one. Its ref goes too, since that ref shields
    // the commit from git's garbage collection.
    while (book.points.size() > kMaxPoints) {
        (void)op.git_env(root, {"update-ref", "-d", refname(id, std::to_string(book.points.front().n))});
        book.points.erase(book.points.begin());
    }
    // Saved after the ref exists: a stop in between leaves a spare ref, which a later attempt
    // steps over, rather than an entry without a ref.
    if (auto saved = save(book); !saved) rewind_log(saved.error().message);
}

// Points and saved entries have separate counters, so number 3 can name one of each and undo picks
// the list.
Result<TreeOf> tree_of(const Book& book, bool undo, std::uint32_t number) {
    if (undo) {
        for (const auto& s : book.saved)
            if (s.k == number) return TreeOf{s.tree, std::nullopt};
    } else {
        for (const auto& p : book.points)
            if (p.n == number) return TreeOf{p.tree, p.head};
    }
    return fail("This point is no longer kept.");
}

// A link's blob is its target text, so it is compared untrimmed. For other files, --path makes
// hash-object apply that path's filters and line-ending rules, so a CRLF checkout can still match.
// The executable bit is not compared.
Result<bool> holds(const Op& op, const fs::path& root, const std::string& path, const std::string& mode,
                   const std::string& blob, const fs::path& file) {
    if (mode == "120000") {
        TRY(auto target, op.git_env(root, {"cat-file", "blob", blob}));
        std::error_code ec;
        const fs::path link = fs::read_symlink(file, ec);
        if (ec) return false;
        return link.string() == target;
    }
    TRY(auto hash, op.line(root, {"hash-object", "--path=" + path, "--", file.string()}));
    return hash == blob;
}

Result<Place> place(const std::string& session) {
    Book book;
    {
        std::lock_guard lock(book_lock());
        TRY(book, load(session));
    }
    if (book.root.empty()) return fail("There is nothing to go back to yet.");
    std::error_code ec;
    if (!fs::is_directory(book.root, ec)) return fail("The folder of this session is not there any more.");
    fs::path root = book.root;
    return Place{std::move(book), std::move(root)};
}

Status local(const std::optional<std::string>& host) {
    if (host && !host->empty()) return fail("Going back is only available for folders on this computer for now.");
    return {};
}

// False when either path cannot be resolved, so two missing paths are not the same entry.
bool same_entry(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    return !ea && !eb && ca == cb;
}

// Five paths a to e under the root give "a, b, c, 2 more"; a path outside it is shown in full.
std::string named(const fs::path& root, const std::vector<fs::path>& paths) {
    std::vector<std::string> items;
    for (std::size_t i = 0; i < paths.size() && i < 3; ++i) {
        const fs::path rel = paths[i].lexically_relative(root);
        const bool inside = !rel.empty() && rel.begin()->string() != ".." && paths[i].is_absolute() == root.is_absolute();
        items.push_back(utf8::lossy((inside ? rel : paths[i]).string()));
    }
    if (paths.size() > 3) items.push_back(std::to_string(paths.size() - 3) + " more");
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    return out;
}

Status forget(const std::string& session) {
    TRY_VOID(review::safe_id(session));
    const Op op = Op::quick();
    std::lock_guard lock(book_lock());
    TRY(const Book book, load(session));
    std::error_code ec;
    if (!book.root.empty() && fs::is_directory(book.root, ec)) {
        // The empty name makes the prefix end in "/", so session "s1" does not match the refs of
        // "s10".
        const std::string prefix = refname(session, "");
        std::vector<std::string> keep;
        for (const auto& s : book.saved)
            if (s.partial) keep.push_back(refname(session, "undo-" + std::to_string(s.k)));
        // Listing from git rather than from the book also finds refs the book has no entry for. A
        // failed listing does not stop the book's removal.
        auto listed = op.line(book.root, {"for-each-ref", "--format=%(refname)", prefix});
        if (listed) {
            std::size_t pos = 0;
            const std::string& text = *listed;
            while (pos < text.size()) {
                std::size_t nl = text.find('\n', pos);
                if (nl == std::string::npos) nl = text.size();
                std::string line = text.substr(pos, nl - pos);
                pos = nl + 1;
                if (line.ends_with('\r')) line.pop_back();
                if (!line.starts_with(prefix) || std::find(keep.begin(), keep.end(), line) != keep.end()) continue;
                (void)op.git_env(book.root, {"update-ref", "-d", line});
            }
        }
    }
    TRY(const fs::path path, book_path(session));
    // remove returns false without an error for a missing file, so forgetting a session that has
    // no book succeeds.
    if (!fs::remove(path, ec) && ec) return fail(ec.message());
    return {};
}

}  // namespace corvex::rewind
