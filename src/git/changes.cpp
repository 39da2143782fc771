/*
 * Turns path lists and messages into git command lines, and builds the before/after record of one
 * file for the diff view. Operations given a folder first resolve it with `root_of`, then check
 * their input, and only then run a change, so a refused path or message never reaches git. Queries
 * pass argument lists through `git` and `git_line`; changes pass one shell line to `write`, which
 * is why their paths are quoted first. In the diff record, index and HEAD content comes through
 * `blob_side`, working-tree content through `side`, and both give the same record shape.
 */
#include "git/changes.hpp"

#include <algorithm>
#include <charconv>

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "git/facts.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"
#include "platform/nofollow.hpp"

namespace corvex::git {

namespace {

constexpr size_t kMaxPaths = 2000;
constexpr size_t kMaxPath = 4095;
constexpr size_t kShownPath = 120;
constexpr size_t kBinaryProbe = 8000;

// The plain components of a relative path: empty and "." parts dropped.
std::vector<std::string> components(std::string_view path) {
    std::vector<std::string> out;
    // The `<=` lets a trailing slash yield one last empty part, which is then dropped: "a//b/./c/"
    // gives a, b, c.
    for (size_t start = 0; start <= path.size();) {
        auto slash = path.find('/', start);
        std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
        if (!part.empty() && part != ".") out.emplace_back(part);
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

std::string joined_quoted(const std::vector<std::string>& paths) { return quoted(paths); }

}  // namespace

bool rel_ok(std::string_view path) {
    if (path.empty() || path.size() > kMaxPath) return false;
    // Decoding first lets the control check see whole characters instead of single bytes of a
    // longer sequence.
    const std::string text = utf8::lossy(path);
    for (size_t pos = 0; pos < text.size();) {
        auto c = utf8::next(text, pos);
        if (!c || utf8::is_control(*c)) return false;
    }
    // No root, and no "." as the first component ("./a"); a "." later is dropped.
    if (path.front() == '/' || path == "." || path.starts_with("./")) return false;
    // Only a whole ".." component is refused: "a..b" passes, "a/../b" does not.
    for (const auto& part : components(path)) {
        if (part == "..") return false;
    }
    return true;
}

Status paths_ok(const std::vector<std::string>& paths) {
    if (paths.empty() || paths.size() > kMaxPaths) return fail("No files given.");
    for (const auto& p : paths) {
        if (!rel_ok(p)) return fail("Not a file of this repository: " + shown(p, kShownPath));
    }
    return {};
}

Result<std::string> stage(const std::filesystem::path& cwd, const std::vector<std::string>& paths) {
    TRY(auto top, root_of(cwd));
    TRY_VOID(paths_ok(paths));
    // `-A` also records deletions, so a file missing from the working tree can be staged. The `--`
    // keeps a path that begins with "-" from being read as an option.
    return write(top, "git add -A -- " + joined_quoted(paths));
}

Result<std::string> unstage(const std::filesystem::path& cwd, const std::vector<std::string>& paths) {
    TRY(auto top, root_of(cwd));
    TRY_VOID(paths_ok(paths));
    // `git restore --staged` takes its content from HEAD, which does not resolve before the first
    // commit; `--cached` in the other command leaves the working files in place.
    if (git_line(top, {"rev-parse", "-q", "--verify", "HEAD"}))
        return write(top, "git restore --staged -- " + joined_quoted(paths));
    return write(top, "git rm -r -q --cached -- " + joined_quoted(paths));
}

Result<std::string> discard(const std::filesystem::path& cwd, const std::vector<std::string>& paths,
                            const std::vector<std::string>& untracked, std::string_view confirm) {
    // The exact word is compared before any git call.
    if (confirm != "discard") return fail("Discarding changes needs your confirmation.");
    TRY(auto top, root_of(cwd));
    if (paths.empty() && untracked.empty()) return fail("No files given.");
    // Every refusal of a path comes before the first write, so one bad entry in either list leaves
    // the files of both lists untouched.
    for (const auto& u : untracked) {
        if (u.ends_with('/'))
            return fail(shown(u, kShownPath) + " is a folder or repository of its own; it is not deleted from here.");
    }
    // `paths_ok` refuses an empty list, so each list is checked only when it has entries; at least
    // one does by now.
    if (!paths.empty()) TRY_VOID(paths_ok(paths));
    if (!untracked.empty()) TRY_VOID(paths_ok(untracked));
    // The same query runs before and after the discard, so both look at the same paths.
    // `--untracked-files=all` names the files inside an untracked folder one by one, and `-z`
    // keeps unusual names unquoted.
    std::vector<std::string> args = {"status", "--porcelain=v2", "-z", "--untracked-files=all", "--"};
    args.insert(args.end(), paths.begin(), paths.end());
    args.insert(args.end(), untracked.begin(), untracked.end());
    // Only a path git shows as changed before the discard counts as
    // discarded: a path git never looked at (missing, beyond a link) is not.
    std::vector<std::string> changed;
    // When this query fails, `changed` stays empty and the count is 0, but the discard still goes
    // on.
    if (auto before = git(top, args)) {
        for (const auto& e : status_entries(*before).files)
            if (e["unstaged"] == true) changed.push_back(e["path"].get<std::string>());
    }
    // A given path matches itself or anything beneath it. "src" matches "src/a.c" because the next
    // character is a slash, but not "src2/a.c"; "src/" brings its own slash.
    const auto counted = [&](const std::string& given) {
        return std::any_of(changed.begin(), changed.end(), [&](const std::string& path) {
            return path == given || (path.starts_with(given) && path.size() > given.size() &&
                                     (given.ends_with('/') || path[given.size()] == '/'));
        });
    };
    // Counts given entries, not files: a folder with three changed files adds one.
    std::size_t count = 0;
    for (const auto& p : paths) count += counted(p) ? 1 : 0;
    for (const auto& u : untracked) count += counted(u) ? 1 : 0;
    // A failed restore returns here, so the untracked files are not deleted after it.
    if (!paths.empty()) TRY_VOID(write(top, "git restore --worktree -- " + joined_quoted(paths)));
    if (!untracked.empty()) TRY_VOID(write(top, "git clean -f -q -- " + joined_quoted(untracked)));
    auto check = git(top, args);
    if (!check) {
        const std::string why = check.error().message.empty() ? "git gave no reason" : check.error().message;
        return fail("The discard ran, but git could not confirm it (" + why + ").");
    }
    std::vector<std::string> left;
    // Entries with only staged changes are not leftovers, since restoring the working tree does
    // not touch the index.
    for (const auto& e : status_entries(*check).files) {
        if (e["unstaged"] == true) left.push_back(e["path"].get<std::string>());
    }
    if (!left.empty()) {
        std::string list;
        // Names at most five paths, however many are left.
        for (size_t i = 0; i < left.size() && i < 5; ++i) list += (i ? ", " : "") + left[i];
        return fail("Not discarded: " + list);
    }
    return std::to_string(count) + " discarded";
}

std::string clean_message(std::string_view message) {
    const std::string text = utf8::lossy(message);
    std::string kept;
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        auto c = utf8::next(text, pos);
        if (!c) break;
        // Copies the character's own bytes from `start` to `pos`, so multi-byte characters stay
        // whole.
        if (!utf8::is_control(*c) || *c == '\t' || *c == '\n') kept.append(text, start, pos - start);
    }
    return std::string(utf8::trim(kept));
}

Result<std::string> commit(const std::filesystem::path& cwd, std::string_view message, bool amend) {
    TRY(auto top, root_of(cwd));
    const std::string text = clean_message(message);
    // Holds for an amend too: it takes its message from the file and cannot silently keep the old
    // one.
    if (text.empty()) return fail("Write a commit message.");
    if (text.size() > kMaxMessage) return fail("The commit message is too long.");
    // A message travels in a file: the whole line is one argument of the
    // shell (quoted again for the companion), which the system caps at 128 KiB.
    TRY(auto file, TextFile::create(text));
    return write(top, std::string("git commit") + (amend ? " --amend" : "") + " -F " + sq(file.path().string()));
}

std::optional<std::string> blob(const std::filesystem::path& top, const std::string& object) {
    if (!git(top, {"cat-file", "-e", object})) return std::nullopt;
    auto bytes = git(top, {"cat-file", "blob", object});
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

Json blob_side(const std::filesystem::path& top, const std::string& object) {
    // The size first: a blob too large to show is never read into memory.
    auto size_text = git_line(top, {"cat-file", "-s", object});
    if (!size_text) return nullptr;
    std::uint64_t size = 0;
    const auto [end, ec] = std::from_chars(size_text->data(), size_text->data() + size_text->size(), size);
    // The whole text must be a number: "12x" stops at the x and gives null, as does a value too
    // big for 64 bits.
    if (ec != std::errc() || end != size_text->data() + size_text->size()) return nullptr;
    // A blob of exactly 2097152 bytes is still read; one byte more gives only its size.
    if (size > kMaxSide) {
        Json s = Json::object();
        s["too_large"] = true;
        s["size"] = size;
        return s;
    }
    return side(blob(top, object));
}

Json side(const std::optional<std::string>& bytes) {
    if (!bytes) return nullptr;
    Json s = Json::object();
    // Size is tested before content, so a large binary is reported as too large, not as binary.
    if (bytes->size() > kMaxSide) {
        s["too_large"] = true;
        s["size"] = static_cast<std::uint64_t>(bytes->size());
    } else if (std::string_view(*bytes).substr(0, kBinaryProbe).find('\0') != std::string_view::npos) {
        s["binary"] = true;
        s["size"] = static_cast<std::uint64_t>(bytes->size());
    } else {
        s["text"] = utf8::lossy(*bytes);
    }
    return s;
}

Result<Json> file(const std::filesystem::path& cwd, const std::string& path, bool staged,
                  const std::optional<std::string>& orig) {
    TRY(auto top, root_of(cwd));
    if (!rel_ok(path) || (orig && !rel_ok(*orig))) return fail("Not a file of this repository.");
    // For a renamed file the HEAD side lives under the old name. Only the staged view uses it; the
    // index already holds the new one.
    const std::string before_path = orig.value_or(path);
    Json before, after;
    if (staged) {
        before = blob_side(top, "HEAD:" + before_path);
        after = blob_side(top, ":" + path);
    } else {
        before = blob_side(top, ":" + path);
        // A path gone from the index, such as one staged as deleted, falls back to its HEAD
        // content. A new untracked file is in neither and stays null.
        if (before.is_null()) before = blob_side(top, "HEAD:" + path);
        auto parts = components(path);
        // `back` is valid because `rel_ok` refused an empty path, ".", and a leading "/" or "./",
        // so at least one component remains.
        const std::string name = parts.back();
        parts.pop_back();
        auto read = nofollow::read_beneath(top, parts, name, kMaxSide);
        // Passing `kMaxSide` to the read makes an oversized file come back as an error carrying
        // its size, which is turned into the same record `side` would give. Other failures, such
        // as a deleted file, become null.
        if (read) {
            after = side(std::move(*read));
        } else if (read.error().kind == nofollow::ReadRefused::Kind::TooLarge) {
            after = Json::object();
            after["too_large"] = true;
            after["size"] = read.error().size;
        } else {
            after = nullptr;
        }
    }
    Json record = Json::object();
    record["before"] = std::move(before);
    record["after"] = std::move(after);
    record["abs"] = utf8::lossy((std::filesystem::path(top) / path).string());
    return record;
}

}  // namespace corvex::git
