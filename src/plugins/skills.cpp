/*
 * Lists the skills found in a folder and copies a picked folder in as a new skill. For the list,
 * skills_in() looks one or two levels down and skill_of() builds each record from the front matter
 * of SKILL.md. For adding, add_skill() checks source and target, has skills_walk() copy into a
 * temporary folder within a Budget, and renames the result into place, so a half-copied skill
 * never stands under its final name. Listing follows links, whereas copying refuses those it meets
 * inside the folder.
 */
#include "plugins/skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>

#include "base/fd_io.hpp"
#include "base/state_file.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/utf8.hpp"

namespace corvex::plugins {
namespace {

// The figures are only text: what is enforced is what a fresh Budget starts with, so the two must
// be changed together.
constexpr std::string_view kSkillsLimit = "The folder holds more than 2000 files or 50 MB; a skill is smaller.";

// Takes the error number as a value, so errno is read before formatting the path can change it.
std::string skills_err(const fs::path& shown, int err) { return tilde(shown) + ": " + os_error_text(err); }

// The first `max` bytes of a regular file (links followed, no FIFO wait),
// as UTF-8 text; none otherwise. A cut in the middle of a character drops it.
std::optional<std::string> skills_read_head(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return std::nullopt;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::string out;
    out.resize(kSkillFileRead);
    std::size_t got = 0;
    // read() may give less than asked, so it is repeated until the buffer is full or the file
    // ends.
    while (got < out.size()) {
        ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    // Drop a character that the limit cut in two.
    if (got == kSkillFileRead) {
        // A UTF-8 character has at most four bytes, so a cut leaves at most three stray ones. Text
        // that is invalid for another reason stays so and is refused just below.
        for (int i = 0; i < 3 && !out.empty() && !utf8::valid(out); ++i) out.pop_back();
    }
    if (!utf8::valid(out)) return std::nullopt;
    return out;
}

bool skills_is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

// Sorted because the system gives directory entries in no fixed order. A folder that is missing or
// cannot be opened counts as empty, and an error midway ends the listing with what was found so
// far.
std::vector<fs::path> skills_folders_in(const fs::path& folder) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return out;
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code e2;
        if (fs::is_directory(it->path(), e2)) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string skills_trim(std::string_view s) { return std::string(utf8::trim(s)); }

// The skill folder's own name, kept only when it passes the name rule.
bool skills_name_ok(std::string_view name) {
    // Refusing a leading dot rules out "." and "..", and also keeps a skill's name apart from the
    // temporary folders of add_skill(), which begin with one.
    if (name.empty() || name.size() > 64 || name.front() == '.') return false;
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return text::is_ascii_alnum(c) || c == '_' || c == '-' || c == '.'; });
}

bool skills_special(mode_t mode) { return !S_ISREG(mode) && !S_ISDIR(mode); }

// Copies one open file into a new file beneath `dest_dir`.
Status skills_copy_file(int src, int dest_dir, const std::string& name, const fs::path& dest_shown, mode_t mode,
                        Budget& budget) {
    // Set-id bits are not carried into the person's skills folder.
    UniqueFd out(::openat(dest_dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode & 0777));
    // O_EXCL fails on any name that exists, a link included, so the copy cannot write into another
    // file.
    if (!out) return fail(skills_err(dest_shown, errno));
    char buf[65536];
    std::uint64_t copied = 0;
    // One byte more than allowed is enough to see that a file is too large, even if it grows while
    // being read. With 10 bytes left, a 10-byte file is copied and leaves 0; a 25-byte file stops
    // after 11 and fails.
    const std::uint64_t allowed = budget.bytes_left + 1;
    while (copied < allowed) {
        std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, allowed - copied));
        ssize_t n = ::read(src, buf, want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(skills_err(dest_shown, errno));
        if (n == 0) break;
        if (auto w = fd_io::write_all(out.get(), std::string_view(buf, static_cast<std::size_t>(n))); !w)
            return fail(skills_err(dest_shown, w.error()));
        copied += static_cast<std::uint64_t>(n);
    }
    if (copied > budget.bytes_left) return fail(std::string(kSkillsLimit));
    // Subtracted only after the test above, so the unsigned count cannot wrap around.
    budget.bytes_left -= copied;
    (void)::fchmod(out.get(), mode & 0777);
    return {};
}

// Copies the folder open as `dir` (at `relative`) into `dest_dir`.
Status skills_walk(int dir, const fs::path& relative, int dest_dir, const fs::path& dest_shown, Budget& budget) {
    // closedir() closes the descriptor it was given, and `dir` is still needed for the openat()
    // calls below. The duplicate shares its read position with `dir`, so a descriptor passed in
    // must be fresh, not already listed.
    int listing_fd = ::dup(dir);
    if (listing_fd < 0) return fail(os_error_text(errno));
    DIR* d = ::fdopendir(listing_fd);
    if (!d) {
        ::close(listing_fd);
        return fail(skills_err(dest_shown, errno));
    }
    // All names are collected and the stream closed before the recursion, so it does not stay open
    // at each level.
    std::vector<std::string> names;
    errno = 0;
    while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
        // readdir() answers null both at the end and on an error; only errno tells them apart. It
        // is cleared again here because storing the name may have set it.
        errno = 0;
    }
    // Kept before closedir(), which may change errno.
    const int read_err = errno;
    ::closedir(d);
    if (read_err) return fail(os_error_text(read_err));
    // Refuses a folder that is too full before any of its entries is copied.
    if (names.size() > budget.files_left) return fail(std::string(kSkillsLimit));
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // Needed besides the test above, because subfolders draw on the same budget. With 3 left
        // and the entries a, b and c, a folder `a` holding two files uses up all 3, and `b` is
        // refused.
        if (budget.files_left == 0) return fail(std::string(kSkillsLimit));
        --budget.files_left;
        const fs::path rel = relative / name;
        const fs::path dest = dest_shown / name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error_text(errno));
        // The stat did not follow links, so a link shows up as itself, whatever it points to.
        if (S_ISLNK(st.st_mode) || skills_special(st.st_mode)) return fail(link_refused(rel));
        if (S_ISDIR(st.st_mode)) {
            // Made with full owner rights so that it can be filled; the source's own permission
            // bits, which may forbid writing, are set only after its contents are copied.
            if (::mkdirat(dest_dir, name.c_str(), 0700) != 0) return fail(skills_err(dest, errno));
            UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            // The entry was a folder a moment ago. O_NOFOLLOW and O_DIRECTORY make the open fail
            // if a link or a file has taken its place since.
            if (!sub) return fail(link_refused(rel));
            UniqueFd dsub(::openat(dest_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!dsub) return fail(skills_err(dest, errno));
            // Each level costs one of files_left, so the budget also bounds the depth of the
            // recursion.
            TRY_VOID(skills_walk(sub.get(), rel, dsub.get(), dest, budget));
            (void)::fchmod(dsub.get(), st.st_mode & 0777);
            continue;
        }
        UniqueFd src(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
        if (!src) return fail(rel.string() + ": " + os_error_text(errno));
        struct stat again {};
        // Asks the open file itself, not the name, as the entry may have been exchanged after the
        // first stat. O_NONBLOCK above keeps the open from waiting should it be a FIFO by now.
        if (::fstat(src.get(), &again) != 0 || !S_ISREG(again.st_mode)) return fail(link_refused(rel));
        TRY_VOID(skills_copy_file(src.get(), dest_dir, name, dest, again.st_mode, budget));
    }
    return {};
}

// Errors are dropped: this only clears temporary folders, and a path that does not exist is no
// error either.
void skills_remove_all(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

}  // namespace

std::string link_refused(const fs::path& relative) {
    return relative.string() + " is a link; a skill is copied only with plain files and folders.";
}

// Reads the few YAML forms a skill uses, not YAML as a whole. The key must start the line and be
// followed by a colon, with blanks allowed between: "name : x" matches "name", whereas "names: x"
// and an indented "name: x" do not. The first matching line decides.
std::optional<std::string> front_matter(const std::vector<std::string_view>& lines, std::string_view key) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        if (!line.starts_with(key)) continue;
        std::string_view rest = line.substr(key.size());
        std::size_t k = 0;
        while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t')) ++k;
        if (k >= rest.size() || rest[k] != ':') continue;
        std::string value = skills_trim(rest.substr(k + 1));
        if (!value.empty() && value.front() != '>' && value.front() != '|') {
            // Strips quotes at both ends, so "my skill" in quotes loses them. A value of nothing
            // but quotes counts as none.
            std::size_t a = value.find_first_not_of("\"'");
            if (a == std::string::npos) return std::nullopt;
            std::size_t b = value.find_last_not_of("\"'");
            return value.substr(a, b - a + 1);
        }
        std::string folded;
        // Collects the indented lines below the key up to the first unindented one. After
        // "description: >" the lines "  one", "" and "  two" become "one two"; a "|" block is
        // joined with spaces in the same way.
        for (std::size_t j = i + 1; j < lines.size(); ++j) {
            std::string_view l = lines[j];
            bool blank = utf8::trim(l).empty();
            if (!blank && l.front() != ' ' && l.front() != '\t') break;
            if (blank) continue;
            if (!folded.empty()) folded += ' ';
            folded += skills_trim(l);
        }
        if (folded.empty()) return std::nullopt;
        return folded;
    }
    return std::nullopt;
}

std::optional<Json> skill_of(const fs::path& folder, std::string_view agent, std::string_view scope,
                             const ClaudePlugin* plugin) {
    auto text = skills_read_head(folder / "SKILL.md");
    if (!text) return std::nullopt;
    // The views point into `text`, which must stay unchanged for as long as `lines` and `fm` are
    // used.
    std::vector<std::string_view> lines;
    {
        std::string_view t = *text;
        std::size_t at = 0;
        // The equality lets the piece after a final line feed count as a line: "a\n" gives "a" and
        // an empty one. An empty file gives one empty line, not none.
        while (at <= t.size()) {
            std::size_t lf = t.find('\n', at);
            std::string_view l = t.substr(at, lf == std::string_view::npos ? std::string_view::npos : lf - at);
            if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
            lines.push_back(l);
            if (lf == std::string_view::npos) break;
            at = lf + 1;
        }
    }
    std::vector<std::string_view> fm;
    // Front matter counts only when the first line is "---". Without a closing "---" it runs to
    // the end of what was read.
    if (!lines.empty() && utf8::trim(lines[0]) == "---") {
        for (std::size_t i = 1; i < lines.size(); ++i) {
            if (utf8::trim(lines[i]) == "---") break;
            fm.push_back(lines[i]);
        }
    }
    // Without a usable name in the front matter the folder's own name stands in, so each skill on
    // the page has one.
    std::string name = front_matter(fm, "name").value_or(utf8::lossy(folder.filename().native()));
    std::string description = front_matter(fm, "description").value_or("");
    // Counted and cut by characters, not bytes, so none is split. A text of 280 stays whole; one
    // of 281 becomes 279 and an ellipsis, again 280.
    if (utf8::count(description) > 280) {
        std::size_t pos = 0;
        for (int i = 0; i < 279; ++i) (void)utf8::next(description, pos);
        description = description.substr(0, pos) + "\u2026";
    }
    Json plugin_name;
    if (plugin) plugin_name = plugin->id.substr(0, plugin->id.find('@'));
    return Json{{"name", std::move(name)},
                {"description", std::move(description)},
                {"agent", agent},
                {"scope", scope},
                {"plugin", std::move(plugin_name)},
                {"enabled", plugin ? plugin->enabled : true},
                {"path", tilde(folder)}};
}

void skills_in(const fs::path& folder, std::string_view agent, std::string_view scope, const ClaudePlugin* plugin,
               Json& out) {
    for (const fs::path& entry : skills_folders_in(folder)) {
        if (out.size() >= kSkillsListed) return;
        // A folder with its own SKILL.md is a skill and is not searched further, even if that file
        // cannot be read. Any other folder is taken as a group, and its direct subfolders are
        // tried.
        if (skills_is_file(entry / "SKILL.md")) {
            if (auto rec = skill_of(entry, agent, scope, plugin)) out.push_back(std::move(*rec));
            continue;
        }
        for (const fs::path& sub : skills_folders_in(entry)) {
            if (!skills_is_file(sub / "SKILL.md")) continue;
            if (auto rec = skill_of(sub, agent, scope, plugin)) out.push_back(std::move(*rec));
        }
    }
}

Result<Json> add_skill(const Paths& paths, const std::optional<fs::path>& cwd, std::string_view agent,
                       std::string_view scope, const std::string& source_text) {
    const fs::path source(source_text);
    std::error_code ec;
    // A relative path would depend on the folder the app happens to run in, so it is refused.
    if (source_text.empty() || !source.is_absolute() || !fs::is_directory(source, ec)) return fail("Pick a folder.");
    const std::string no_skill =
        tilde(source) + " has no SKILL.md: a skill is a folder with a SKILL.md that says what it is for.";
    struct stat st {};
    // lstat() does not follow a link, so a linked SKILL.md is refused already here, as the copy
    // would refuse it later.
    if (::lstat((source / "SKILL.md").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return fail(no_skill);
    // A path that ends in a slash has an empty last part: "/work/review/" is cut to
    // "/work/review", which gives the name "review". The root is its own parent, so the loop must
    // stop there.
    fs::path named = source;
    while (!named.empty() && named.filename().empty() && named != named.root_path()) named = named.parent_path();
    const std::string name = utf8::lossy(named.filename().native());
    if (!skills_name_ok(name)) return fail(name + ": a skill folder's name has letters, digits, _ - and . only.");

    fs::path skills_dir;
    const bool known_agent = agent == "claude" || agent == "codex";
    if (!known_agent || (scope != "user" && scope != "project")) return fail("Skills are added for Claude Code or Codex.");
    if (scope == "project") {
        if (!cwd) return fail("Open a project to add a skill to it.");
        TRY_VOID(known_project(paths.workspace, *cwd));
        skills_dir = agent == "claude" ? *cwd / ".claude" / "skills" : *cwd / ".agents" / "skills";
    } else {
        skills_dir = agent == "claude" ? paths.claude_dir / "skills" : paths.home / ".codex" / "skills";
    }
    const fs::path target = skills_dir / name;
    const std::string already = tilde(skills_dir) + " already has a skill named " + name + ".";
    // With lstat() even a link that leads nowhere counts as a taken name.
    if (::lstat(target.c_str(), &st) == 0) return fail(already);
    // Links in the picked path are resolved once here, so the folder may be reached through a link
    // although the copy opens it with O_NOFOLLOW.
    fs::path canon = fs::canonical(source, ec);
    if (ec) return fail(tilde(source) + ": " + os_error_text(ec.value()));
    // If the skills folder lay inside the source, the temporary folder would be part of what is
    // being copied, and the copy would take itself in.
    if (fs::exists(skills_dir, ec)) {
        fs::path cs = fs::canonical(skills_dir, ec);
        if (!ec && inside(cs, canon)) return fail("The skill folder holds the skills folder itself.");
    }
    fs::create_directories(skills_dir, ec);
    if (ec) return fail(tilde(skills_dir) + ": " + os_error_text(ec.value()));
    // Placed beside the target so that the rename stays within one file system. The process id
    // keeps two running instances apart, as in ".review.adding-4242".
    const fs::path temp = skills_dir / ("." + name + ".adding-" + std::to_string(::getpid()));
    // What a stopped run with the same process id left behind would make the mkdir() below fail.
    skills_remove_all(temp);

    // Wrapped in a lambda so that each failure inside ends at the one place below that clears the
    // temporary folder.
    auto copy = [&]() -> Status {
        if (::mkdir(temp.c_str(), 0700) != 0) return fail(skills_err(temp, errno));
        UniqueFd src(::open(canon.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!src) {
            // With O_NOFOLLOW and O_DIRECTORY a link shows as one of these two errors, depending
            // on which of them the system tests first.
            if (errno == ELOOP || errno == ENOTDIR) return fail(link_refused(fs::path()));
            return fail(os_error_text(errno));
        }
        UniqueFd dest(::open(temp.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!dest) return fail(skills_err(temp, errno));
        Budget budget;
        TRY_VOID(skills_walk(src.get(), fs::path(), dest.get(), temp, budget));
        struct stat copied {};
        // Tested again on the copy, because the source may have changed since the first test.
        if (::lstat((temp / "SKILL.md").c_str(), &copied) != 0 || !S_ISREG(copied.st_mode)) return fail(no_skill);
        // An early answer for a name taken during the copy; the rename below is what settles the
        // matter, since it tests and moves in one step.
        if (::lstat(target.c_str(), &copied) == 0) return fail(already);
        // rename() would replace an empty folder that came into being meanwhile.
        if (::syscall(SYS_renameat2, AT_FDCWD, temp.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
            if (errno == EEXIST || errno == ENOTEMPTY) return fail(already);
            return fail(skills_err(target, errno));
        }
        return {};
    };
    if (auto done = copy(); !done) {
        skills_remove_all(temp);
        return std::unexpected(std::move(done).error());
    }
    return Json{{"name", name}, {"path", tilde(target)}};
}

}  // namespace corvex::plugins
