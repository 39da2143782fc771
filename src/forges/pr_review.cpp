/*
 * Reads a pull or merge request through the forge's command-line client, posts review verdicts on
 * it, and merges it once its gates are open. Each operation finds the origin of the folder, picks
 * the argument list for that forge, runs it at the given place and turns the output into one JSON
 * answer, with `ok` false and a reason on failure. `read` gathers the request, its files and its
 * notes; `detail` reports on them, and `merge` puts the same data through `merge_ready` and
 * `under_block` before it acts. The signed-in user and the default branch are kept in a
 * process-wide cache behind a lock, since commands run on pool threads. `register_commands` ties
 * these operations to their command names.
 */
#include "forges/pr_review.hpp"

#include <map>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "base/base64.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "command/args.hpp"
#include "command/frame.hpp"
#include "command/registry.hpp"
#include "forges/change_size.hpp"
#include "forges/client_read.hpp"
#include "forges/forge_gitea.hpp"
#include "forges/forge_read.hpp"

namespace corvex::pr_review {

namespace {

namespace rd = forge_read;
using pipelines::ForgeKind;

// Compares byte by byte and folds ASCII letters only: "Bot" equals "bot", while other letters must
// match exactly.
bool ascii_ieq(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (text::lower_ascii(a[i]) != text::lower_ascii(b[i])) return false;
    return true;
}

// Capital A to F is refused on purpose of comparison: commit ids are compared as plain text
// elsewhere, so callers lower the case first or reject the value.
bool lower_hex(char c) { return text::is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

std::string place_name(const hostfs::At& place) { return place.here() ? std::string("local") : *place.alias(); }

// The next line of `rest` without its line feed and without a carriage
// return at its end; false at the end of the text.
bool next_line(std::string_view& rest, std::string_view& line) {
    // Text that ends in a line feed gives no empty line after it: "a\r\nb\n" yields "a", then "b",
    // then false. A blank line in the middle is still returned, as an empty `line` with true, so
    // callers must test the result and not the line.
    if (rest.empty()) return false;
    const std::size_t nl = rest.find('\n');
    line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return true;
}

}  // namespace

// ---------------------------------------------------------------- diffs cut into files

Json to_json(const FileDiff& f) {
    // `old_path` and the three marks are written only when they are set, so a reader must take a
    // missing mark as false.
    Json o = Json::object();
    o["path"] = f.path;
    if (!f.old_path.empty()) o["old_path"] = f.old_path;
    o["status"] = f.status;
    o["added"] = f.added;
    o["deleted"] = f.deleted;
    o["diff"] = f.diff;
    if (f.truncated) o["truncated"] = true;
    if (f.not_shown) o["not_shown"] = true;
    if (f.generated) o["generated"] = true;
    return o;
}

Json to_json(const std::vector<FileDiff>& files) {
    Json out = Json::array();
    for (const FileDiff& f : files) out.push_back(to_json(f));
    return out;
}

// Walks the text once, with at most one file open. A "diff --git " line closes the open file and
// starts the next; lines before the first such header are skipped. Inside a hunk each content line
// begins with a space, '+', '-' or '\', so file content that looks like a header cannot start a
// file.
std::vector<FileDiff> split_patch(std::string_view text) {
    std::vector<FileDiff> files;
    std::optional<FileDiff> open;
    // Counts the lines of the open file from its first "@@" on, those beyond the limit too. This
    // and the variables below belong to one file and must be reset together at each header.
    std::uint64_t hunk_lines = 0;
    bool in_hunk = false;
    // The kept hunk lines are one stretch of the text, copied once when the
    // file ends; only a stretch whose lines ended in CR LF is copied by line.
    std::size_t kept_from = 0, kept_to = 0;
    bool kept_cr = false;
    // Moves the open file into the list and does nothing when there is none, so the first header
    // can call it as well.
    const auto finish = [&] {
        if (!open) return;
        if (kept_to > kept_from) {
            const std::string_view kept = text.substr(kept_from, kept_to - kept_from);
            if (!kept_cr) {
                open->diff.reserve(kept.size() + 1);
                open->diff.assign(kept);
                open->diff += '\n';
            } else {
                std::string_view rest = kept, line;
                while (next_line(rest, line)) {
                    open->diff += line;
                    open->diff += '\n';
                }
            }
        }
        // The count includes the "@@" lines. A file with exactly `kMaxDiffLines` lines is whole;
        // one more line marks it truncated.
        open->truncated = hunk_lines > kMaxDiffLines;
        // A change without hunks, such as a new file mode, has no text to show and is marked so. A
        // plain rename has none either, but its two paths already tell the whole change.
        open->not_shown = open->not_shown || (open->diff.empty() && open->status != "renamed");
        files.push_back(std::move(*open));
        open.reset();
    };
    const auto hunk_line = [&](std::string_view line) {
        // Counted before the limit is applied, so the totals cover the full diff even when its
        // text is cut. The "+++" and "---" lines of the file header come before the first "@@" and
        // never get here.
        if (line.starts_with('+')) ++open->added;
        else if (line.starts_with('-')) ++open->deleted;
        ++hunk_lines;
        if (hunk_lines <= kMaxDiffLines) {
            // `line` is a view into `text`, so the difference of the two pointers is its offset.
            // This holds only while `next_line` hands out views and not copies.
            const std::size_t from = static_cast<std::size_t>(line.data() - text.data());
            if (hunk_lines == 1) kept_from = from;
            kept_to = from + line.size();
            // `next_line` has already dropped the carriage return, so it is looked for in the text
            // right after the line. One such line is enough to switch the file to the copy by
            // line.
            kept_cr = kept_cr || (kept_to < text.size() && text[kept_to] == '\r');
        }
    };
    constexpr std::string_view kHeader = "diff --git ";
    std::string_view rest = text, line;
    bool full = false;
    while (next_line(rest, line)) {
        if (line.starts_with(kHeader)) {
            finish();
            // Tested after `finish`, so the list holds at most `kMaxFiles` files and the rest of
            // the text is not read.
            if (files.size() >= kMaxFiles) {
                full = true;
                break;
            }
            FileDiff f;
            f.status = "modified";
            const std::string_view header = line.substr(kHeader.size());
            // The last " b/" divides the two names: "a/old.cpp b/new.cpp" gives the path "new.cpp"
            // and the old path "old.cpp". Without one, the whole header serves as the path.
            if (const std::size_t b = header.rfind(" b/"); b != std::string_view::npos) {
                f.path = std::string(header.substr(b + 3));
                std::string_view old = header.substr(0, b);
                if (old.size() >= 2 && old.starts_with("a/")) old.remove_prefix(2);
                f.old_path = std::string(old);
            } else {
                f.path = std::string(header);
            }
            open = std::move(f);
            hunk_lines = 0;
            in_hunk = false;
            kept_from = kept_to = 0;
            kept_cr = false;
            continue;
        }
        if (!open) continue;
        // Must come before the header tests below: an added line whose content starts with "++ b/"
        // reads "+++ b/" here and would otherwise change the path.
        if (in_hunk) {
            hunk_line(line);
            continue;
        }
        if (line.size() < 2) continue;
        if (line.starts_with("@@")) {
            in_hunk = true;
            hunk_line(line);
        } else if (line.starts_with("new file mode")) {
            open->status = "added";
        } else if (line.starts_with("deleted file mode")) {
            open->status = "deleted";
        } else if (line.starts_with("rename from ")) {
            open->status = "renamed";
        } else if (line.starts_with("+++ b/")) {
            // Names the new path alone, so it replaces the one cut from the header. A deleted file
            // has "/dev/null" here, does not match, and keeps the header's path.
            open->path = std::string(line.substr(6));
        } else if (line.starts_with("Binary files ") || line == "GIT binary patch") {
            open->not_shown = true;
        }
    }
    if (!full) finish();
    // The header names both sides for every file, so the old path was filled in for all of them;
    // it has a meaning only for a rename.
    for (FileDiff& f : files)
        if (f.status != "renamed") f.old_path.clear();
    return files;
}

// Builds the same records as `split_patch`, but from GitLab's JSON, where each record is one file
// with its own diff text. A page that is not an array and a record without any path are left out,
// and records past `kMaxFiles` are dropped.
std::vector<FileDiff> gitlab_files(const std::vector<Json>& pages) {
    std::vector<FileDiff> files;
    for (const Json& page : pages) {
        if (!page.is_array()) continue;
        for (const Json& record : page) {
            const std::string new_path = rd::text(record, "new_path");
            const std::string old_path = rd::text(record, "old_path");
            if (new_path.empty() && old_path.empty()) continue;
            if (files.size() >= kMaxFiles) continue;
            FileDiff f;
            f.path = new_path.empty() ? old_path : new_path;
            const std::string diff = rd::text(record, "diff");
            // Counted on the whole diff, before the text is cut below, so the totals stay right
            // for a truncated file.
            std::tie(f.added, f.deleted) = change_size::diff_lines(diff);
            const Json* renamed = rd::member(record, "renamed_file");
            // The order decides when several marks are set: new wins over deleted, and deleted
            // over renamed.
            if (rd::flag(record, "new_file")) f.status = "added";
            else if (rd::flag(record, "deleted_file")) f.status = "deleted";
            else if (renamed && renamed->is_boolean() && renamed->get<bool>()) f.status = "renamed";
            else f.status = "modified";
            // Starts at the first "@@" so that header lines in front of it are not kept. A diff
            // without one leaves the text empty.
            if (const std::size_t at = diff.find("@@"); at != std::string::npos) {
                std::string_view rest = std::string_view(diff).substr(at), line;
                std::size_t kept = 0;
                while (next_line(rest, line)) {
                    // Reached only when another line was read after the limit, so a diff of
                    // exactly `kMaxDiffLines` lines is not marked truncated.
                    if (kept == kMaxDiffLines) {
                        f.truncated = true;
                        break;
                    }
                    f.diff += line;
                    f.diff += '\n';
                    ++kept;
                }
            }
            if (f.status == "renamed") f.old_path = old_path;
            // An empty diff counts as not shown only if the forge held it back for its size or if
            // a modified file lists no changed line. An empty new file or a plain rename is
            // therefore not marked.
            f.not_shown = f.diff.empty() && (rd::flag(record, "too_large") || rd::flag(record, "collapsed") ||
                                             (f.status == "modified" && f.added + f.deleted == 0));
            f.generated = rd::flag(record, "generated_file");
            files.push_back(std::move(f));
        }
    }
    return files;
}

// ---------------------------------------------------------------- reading a request

std::string s(const Json& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

Result<Origin> origin_of(const hostfs::At& place, const fs::path& folder) {
    return pipelines::origin_of(place, folder);
}

// Three failures end here as a sentence: the client could not be run, it ended with a code other
// than 0, or its output is not JSON. The exit code is tested first, so output printed by a failed
// client is never parsed.
Result<Json> read_json(const hostfs::At& place, const fs::path& folder, const Words& argv, const Origin& origin) {
    TRY(const hostfs::Ran ran, pipelines::run(place, folder, argv, origin));
    if (ran.code != 0) return fail(pipelines::reason(ran));
    auto value = pipelines::json_of(ran.out);
    if (!value) return fail(std::string(pipelines::client_word(origin.kind)) + " did not answer in JSON");
    return std::move(*value);
}

namespace {

// A patch the forge printed, cut into files.
Result<std::vector<FileDiff>> patch_files(const hostfs::At& place, const fs::path& folder, const Words& argv,
                                          const Origin& origin) {
    TRY(const hostfs::Ran ran, pipelines::run(place, folder, argv, origin));
    if (ran.code != 0) return fail(pipelines::reason(ran));
    // `split_patch` copies what it keeps, so the converted text may end with this statement.
    return split_patch(utf8::lossy(ran.out));
}

Result<Read> read_github(const hostfs::At& place, const fs::path& folder, const Origin& origin,
                         std::uint64_t number, bool with_diff) {
    TRY(const Json answer, read_json(place, folder, argv::gh_view(origin.path, number), origin));
    // The parser takes a list, so the single answer is wrapped in one. An empty result means it
    // could not make a request of the answer.
    auto records = pipelines::parse_github(Json::array({answer}));
    if (records.empty()) return fail("the forge did not describe the pull request");
    Read r{origin, std::move(records.back()), rd::text(answer, "body"), {}, Json::array()};
    if (with_diff) {
        TRY(r.files, patch_files(place, folder, argv::gh_diff(origin.path, number), origin));
    }
    // Stored back to front, so the last comment the client lists comes first in `notes`. Missing
    // comments leave the empty array.
    if (const Json* comments = rd::member(answer, "comments"); comments && comments->is_array())
        for (auto it = comments->rbegin(); it != comments->rend(); ++it) r.notes.push_back(*it);
    return r;
}

// The notes are read even without the diff, because `merge` asks for no diff but still needs them
// to find a verdict.
Result<Read> read_gitlab(const hostfs::At& place, const fs::path& folder, const Origin& origin,
                         std::uint64_t number, bool with_diff) {
    TRY(const Json answer, read_json(place, folder, pipelines::argv::gl_view(origin.path, number), origin));
    auto mr = pipelines::parse_gitlab(answer);
    if (!mr) return fail("the forge did not describe the merge request");
    std::vector<Json> pages;
    if (with_diff) {
        // Reads at most three pages. A page with fewer than 100 entries is the last: 250 files
        // take three calls, 40 files take one. An answer that is not an array also stops the loop,
        // and `gitlab_files` skips it.
        for (std::uint32_t page = 1; page <= 3; ++page) {
            TRY(Json got, read_json(place, folder, pipelines::argv::gl_diffs(origin.host, origin.path, number, page),
                                    origin));
            const bool more = got.is_array() && got.size() >= 100;
            pages.push_back(std::move(got));
            if (!more) break;
        }
    }
    TRY(Json notes, read_json(place, folder, argv::gl_notes(origin.host, origin.path, number), origin));
    Read r{origin, std::move(*mr), rd::text(answer, "description"), gitlab_files(pages), std::move(notes)};
    return r;
}

Result<Read> read_gitea(const hostfs::At& place, const fs::path& folder, const Origin& origin, std::uint64_t number,
                        bool with_diff) {
    TRY(const Json answer, read_json(place, folder, forge_gitea::argv::view(origin.path, number), origin));
    std::string head;
    if (const Json* h = rd::member(answer, "head")) head = text::lower_ascii(rd::text(*h, "sha"));
    std::optional<Json> status;
    // The status is asked for only with a full commit id of 40 hex digits, since the id becomes
    // part of the call. An empty or odd `sha` leaves `status` unset.
    bool hex = head.size() == 40;
    for (const char c : head) hex = hex && lower_hex(c);
    if (hex) {
        // A failed status call is dropped on purpose of the result: the request can still be
        // described without it. The calls for the request, the diff and the comments, in contrast,
        // end the whole read when they fail.
        if (auto got = read_json(place, folder, forge_gitea::argv::status(origin.path, head), origin))
            status = std::move(*got);
    }
    auto mr = forge_gitea::parse_pull(answer, status);
    if (!mr) return fail("the forge did not describe the pull request");
    Read r{origin, std::move(*mr), rd::text(answer, "body"), {}, Json::array()};
    if (with_diff) {
        TRY(r.files, patch_files(place, folder, forge_gitea::argv::diff(origin.path, number), origin));
    }
    std::vector<Json> pages;
    // The pages to fetch follow from the comment count in the answer; a missing count is taken as
    // 0.
    for (const std::uint64_t page : forge_gitea::comment_pages(rd::count(answer, "comments").value_or(0))) {
        TRY(Json got, read_json(place, folder, forge_gitea::argv::comments(origin.path, number, page), origin));
        pages.push_back(std::move(got));
    }
    r.notes = forge_gitea::notes(pages);
    return r;
}

}  // namespace

// Finds the origin once and passes it on in the result, so later steps such as `under` and the
// merge itself work on the same repository. With `with_diff` false the file list stays empty.
Result<Read> read(const hostfs::At& place, const fs::path& folder, std::uint64_t number, bool with_diff) {
    TRY(const Origin origin, origin_of(place, folder));
    switch (origin.kind) {
        case ForgeKind::GitHub: return read_github(place, folder, origin, number, with_diff);
        case ForgeKind::GitLab: return read_gitlab(place, folder, origin, number, with_diff);
        case ForgeKind::Gitea: return read_gitea(place, folder, origin, number, with_diff);
    }
    return fail("the forge did not describe the pull request");
}

// ---------------------------------------------------------------- answers

Json failure(std::string_view reason) {
    Json o = Json::object();
    o["ok"] = false;
    o["reason"] = std::string(reason);
    return o;
}

// Success means that the client ran and ended with code 0; its output is not looked at. Both kinds
// of failure become the same form of answer.
Json done(const Result<hostfs::Ran>& ran) {
    if (!ran) return failure(ran.error().message);
    if (ran->code != 0) return failure(pipelines::reason(*ran));
    return Json{{"ok", true}};
}

// ---------------------------------------------------------------- signed-in user

namespace {

// Both maps may be touched only with `lock` held. Entries have no expiry: a value stays until
// `forget_caches` or the end of the process.
struct Caches {
    std::mutex lock;
    std::map<std::string, std::string> me;
    std::map<std::string, std::string> default_branch;
};

Caches& caches() {
    static Caches* c = new Caches;  // lives for the whole process: pool threads may outlive statics
    return *c;
}

// The pointer to member picks the map, so one function serves both. The value is returned as a
// copy, because a reference into the map would be used after the lock is gone.
std::optional<std::string> cached(std::map<std::string, std::string> Caches::*which, const std::string& key) {
    Caches& c = caches();
    std::lock_guard guard(c.lock);
    const auto& map = c.*which;
    if (const auto it = map.find(key); it != map.end()) return it->second;
    return std::nullopt;
}

// The lock is not held between a miss in `cached` and this call. Two threads may both ask the
// forge for the same key; the later answer then replaces the earlier one.
void store(std::map<std::string, std::string> Caches::*which, const std::string& key, std::string value) {
    Caches& c = caches();
    std::lock_guard guard(c.lock);
    (c.*which)[key] = std::move(value);
}

}  // namespace

namespace testing {
void forget_caches() {
    Caches& c = caches();
    std::lock_guard guard(c.lock);
    c.me.clear();
    c.default_branch.clear();
}
}  // namespace testing

Result<std::string> me_of(const hostfs::At& place, const fs::path& folder, const Origin& origin) {
    std::string key = place_name(place);
    // The zero byte keeps the parts of the key apart. Without it, "ab" with "c" and "a" with "bc"
    // would share one entry.
    key += '\0';
    key += origin.host;
    if (auto hit = cached(&Caches::me, key)) return std::move(*hit);
    Words words;
    std::string_view member;
    switch (origin.kind) {
        case ForgeKind::GitHub:
            words = argv::gh_user();
            member = "login";
            break;
        case ForgeKind::GitLab:
            words = argv::gl_user(origin.host);
            member = "username";
            break;
        case ForgeKind::Gitea:
            words = forge_gitea::argv::get("user");
            member = "login";
            break;
    }
    TRY(const Json answer, read_json(place, folder, words, origin));
    std::string login = rd::text(answer, member);
    // Only a login that was really given is stored, so after a failure the next call asks the
    // forge again.
    if (login.empty()) return fail("the forge did not say who is signed in");
    store(&Caches::me, key, login);
    return login;
}

Json me(const hostfs::At& place, const fs::path& folder) {
    const auto origin = origin_of(place, folder);
    if (!origin) return failure(origin.error().message);
    const auto login = me_of(place, folder, *origin);
    if (!login) return failure(login.error().message);
    Json o = Json::object();
    o["ok"] = true;
    o["me"] = *login;
    return o;
}

// ---------------------------------------------------------------- verdicts and shots

bool head_ok(std::string_view sha) {
    // Checked before the id goes into a verdict. Short ids and capital letters are refused, so the
    // text always names one full commit in one spelling.
    if (sha.size() != 40) return false;
    for (const char c : sha)
        if (!lower_hex(c)) return false;
    return true;
}

std::string clean_reason(std::string_view reason) {
    // Split at control characters (Unicode Cc), trim, drop empty pieces.
    const std::string valid = utf8::lossy(reason);
    // The views point into `valid`, which must stay alive and unchanged until they are joined.
    std::vector<std::string_view> pieces;
    std::size_t pos = 0, start = 0;
    const std::string_view v(valid);
    while (pos < v.size()) {
        const std::size_t at = pos;
        const auto c = utf8::next(v, pos);
        if (c && utf8::is_control(*c)) {
            pieces.push_back(v.substr(start, at - start));
            // `pos` is already past the control character, so the character itself is in neither
            // piece. For "a\n\n b" the pieces are "a", "" and " b", which join to "a b".
            start = pos;
        }
    }
    // The text after the last control character; without this step a reason on a single line would
    // be lost.
    pieces.push_back(v.substr(start));
    std::string joined;
    for (const std::string_view piece : pieces) {
        const std::string_view t = utf8::trim(piece);
        if (t.empty()) continue;
        if (!joined.empty()) joined += ' ';
        joined += t;
    }
    return utf8::first_chars(joined, 1000);
}

// For an accepted request the first line reads "Review verdict: ACCEPT (head <sha>)". The commit
// id ties the verdict to one state of the branch.
std::string verdict_text(bool accept, std::string_view sha, std::string_view reason) {
    std::string out = "Review verdict: ";
    out += accept ? "ACCEPT" : "REQUEST CHANGES";
    out += " (head ";
    out += sha;
    out += ")";
    const std::string cleaned = clean_reason(reason);
    // Trimmed again because the cut at 1000 characters can fall right after a space. A reason that
    // is blank or missing leaves the verdict line alone.
    const std::string_view kept = utf8::trim(cleaned);
    if (!kept.empty()) {
        out += "\n\nReason: ";
        out += kept;
    }
    return out;
}

Json verdict(const hostfs::At& place, const fs::path& folder, std::uint64_t number, std::string_view sha,
             bool accept, const std::optional<std::string>& reason) {
    // Refused before the origin is looked up, so a bad id costs no call and posts nothing.
    if (!head_ok(sha)) return failure("not a head commit");
    const std::string body = verdict_text(accept, sha, reason.value_or(""));
    const auto origin = origin_of(place, folder);
    if (!origin) return failure(origin.error().message);
    Words words;
    switch (origin->kind) {
        case ForgeKind::GitLab: words = argv::gl_note(origin->path, number, body); break;
        case ForgeKind::GitHub: words = argv::gh_comment(origin->path, number, body); break;
        case ForgeKind::Gitea: words = forge_gitea::argv::comment(origin->path, number, body); break;
    }
    return done(pipelines::run(place, folder, words, *origin));
}

// Both parts go into the arguments of the upload call. The rules leave no room for a slash, a
// space or a leading dot or dash: "step-1.png" passes, while ".png" has an empty stem and
// "a/b.png" has a character outside the set.
bool shot_name_ok(std::string_view secret, std::string_view file) {
    if (secret.size() != 32) return false;
    for (const char c : secret)
        if (!lower_hex(c)) return false;
    if (!file.ends_with(".png")) return false;
    const std::string_view stem = file.substr(0, file.size() - 4);
    if (stem.empty() || stem.size() > 120 || !text::is_ascii_alnum(stem.front())) return false;
    for (const char c : stem)
        if (!(text::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-')) return false;
    return true;
}

Json upload(const hostfs::At& place, const fs::path& folder, std::string_view secret, std::string_view file) {
    if (!shot_name_ok(secret, file)) return failure("not a self-check shot");
    const auto origin = origin_of(place, folder);
    if (!origin) return failure(origin.error().message);
    if (origin->kind != ForgeKind::GitLab) return failure("self-check shots are on GitLab only");
    const auto ran = pipelines::run(place, folder, argv::gl_upload(origin->host, origin->path, secret, file), *origin);
    if (!ran) return failure(ran.error().message);
    if (ran->code != 0) return failure(pipelines::reason(*ran));
    // The eight bytes every PNG file starts with. The length is given explicitly, so the view does
    // not depend on finding the end of the literal.
    static constexpr std::string_view kPng("\x89PNG\r\n\x1a\n", 8);
    // A client can end with code 0 and still print something else, so the content is checked
    // before it is encoded. Output larger than `kShotMax` gets the same refusal.
    if (ran->out.size() < kPng.size() || ran->out.size() > kShotMax || !ran->out.starts_with(kPng))
        return failure("the forge did not answer with a PNG");
    Json o = Json::object();
    o["ok"] = true;
    o["png"] = base64::encode(ran->out);
    return o;
}

// ---------------------------------------------------------------- merging and stacks

std::optional<std::string> merge_ready(const Mr& request, std::optional<std::string_view> word) {
    bool labelled = false;
    for (const std::string& label : request.labels) labelled = labelled || label == "accepted";
    // Any one of three signs is enough: the label, the forge's own approval, or the word "accept"
    // from a verdict.
    const bool accepted = labelled || request.review == std::optional<std::string>("approved") || word == "accept";
    // Tested before `accepted`, so a verdict asking for changes blocks the merge even when the
    // label or an approval is present.
    if (word == "changes") return "changes were requested on this head";
    if (!accepted) return "not accepted yet";
    if (request.draft) return "a draft";
    if (request.squash) return "squash is on, merge by hand";
    // `conflicts` has three states. Unset means the forge has not said yet, which blocks just like
    // a known conflict but with its own sentence.
    if (!request.conflicts) return "mergeability not known yet";
    if (*request.conflicts) return "has conflicts";
    if (!request.pipeline) return "no pipeline";
    // The lengths are tested as well as the equality, because two empty ids would be equal and an
    // old or unknown pipeline would then count for this head.
    if (request.sha.size() != 40 || request.pipeline->sha.size() != 40 || request.sha != request.pipeline->sha)
        return "the pipeline ran on another commit";
    if (request.pipeline->status != "success") return "the pipeline is not green";
    return std::nullopt;
}

// Stricter than git's own rules, since the name goes into client arguments. A leading '-' could
// pass for an option, and ".." has a meaning of its own in git. "feature/a+b" passes, while "a..b"
// and "fix#1" do not.
bool branch_ok(std::string_view name) {
    if (name.empty() || name.size() > 250 || name.front() == '-' || name.find("..") != std::string_view::npos)
        return false;
    for (const char c : name)
        if (!(text::is_ascii_alnum(c) || c == '.' || c == '_' || c == '/' || c == '+' || c == '-')) return false;
    return true;
}

Json to_json(const Under& u) {
    Json o = Json::object();
    // Called only for the two states that carry requests; the others have no `prs` member at all.
    const auto prs = [&] {
        Json a = Json::array();
        for (const Mr& m : u.prs) a.push_back(pipelines::to_json(m));
        return a;
    };
    switch (u.state) {
        case Under::State::Base: o["state"] = "base"; break;
        case Under::State::Open:
            o["state"] = "open";
            o["prs"] = prs();
            break;
        case Under::State::Loop:
            o["state"] = "loop";
            o["prs"] = prs();
            break;
        case Under::State::None:
            o["state"] = "none";
            // Null here says that the default branch could not be found out, which differs from a
            // known name.
            o["default"] = u.default_branch ? Json(*u.default_branch) : Json(nullptr);
            break;
        case Under::State::Unknown:
            o["state"] = "unknown";
            o["reason"] = u.reason;
            if (u.lasting) o["lasting"] = true;
            break;
    }
    return o;
}

namespace {

// `under` sets `lasting` for causes that lie in the branch name or in a full listing, and leaves
// it false for a failed call or a missing target.
Under unknown(std::string reason, bool lasting) {
    Under u;
    u.state = Under::State::Unknown;
    u.reason = std::move(reason);
    u.lasting = lasting;
    return u;
}

std::string not_looked_up(std::string_view name) {
    return "the app does not look up a branch named like " + std::string(name);
}

// The open requests whose source branch is `name`.
Result<std::vector<Mr>> listed_from(const hostfs::At& place, const fs::path& folder, const Origin& origin,
                                    std::string_view name) {
    // Every lookup by branch name passes through this test before the name reaches an argument
    // list.
    if (!branch_ok(name)) return fail(not_looked_up(name));
    std::vector<Mr> out;
    switch (origin.kind) {
        case ForgeKind::GitLab: {
            TRY(const Json answer, read_json(place, folder, argv::gl_from(origin.host, origin.path, name), origin));
            if (!answer.is_array()) return fail("the forge did not list merge requests");
            for (const Json& entry : answer)
                if (auto m = pipelines::parse_gitlab(entry)) out.push_back(std::move(*m));
            return out;
        }
        case ForgeKind::GitHub: {
            TRY(const Json answer, read_json(place, folder, argv::gh_from(origin.path, name), origin));
            if (!answer.is_array()) return fail("the forge did not list pull requests");
            return pipelines::parse_github(answer);
        }
        case ForgeKind::Gitea: {
            TRY(const Json answer,
                read_json(place, folder,
                          forge_gitea::argv::get("repos/" + origin.path + "/pulls?state=open&sort=recentupdate&limit=50"),
                          origin));
            if (!answer.is_array()) return fail("the forge did not list pull requests");
            // This call lists open requests of the whole repository without naming a branch, so
            // the match on the source branch is made here.
            for (const Json& entry : answer)
                if (auto m = forge_gitea::parse_pull(entry, std::nullopt); m && m->branch == name)
                    out.push_back(std::move(*m));
            return out;
        }
    }
    return out;
}

// Returns nothing on each failure and stores only a name that was found. Callers go on without it,
// so the value is a help and not a condition. The key includes the repository path, unlike the one
// in `me_of`, because the default branch belongs to a repository.
std::optional<std::string> default_branch(const hostfs::At& place, const fs::path& folder, const Origin& origin) {
    std::string key = place_name(place);
    key += '\0';
    key += origin.host;
    key += '\0';
    key += origin.path;
    if (auto hit = cached(&Caches::default_branch, key)) return hit;
    Words words;
    switch (origin.kind) {
        case ForgeKind::GitLab: words = argv::gl_project(origin.host, origin.path); break;
        case ForgeKind::GitHub: words = argv::gh_repo(origin.path); break;
        case ForgeKind::Gitea: words = forge_gitea::argv::get("repos/" + origin.path); break;
    }
    const auto answer = read_json(place, folder, words, origin);
    if (!answer) return std::nullopt;
    std::string name = rd::text(*answer, "default_branch");
    if (name.empty()) return std::nullopt;
    store(&Caches::default_branch, key, name);
    return name;
}

// Whether following the stack down from `first` comes back to `request` or
// to a request already passed; at most `kWalkMax` listings.
bool loops(const hostfs::At& place, const fs::path& folder, const Origin& origin, const Mr& request, Mr current,
           const std::optional<std::string>& base) {
    std::set<std::uint64_t> seen;
    for (;;) {
        // Each request is entered by number, so a circle further down that never returns to
        // `request` also ends here.
        if (current.number == request.number || seen.contains(current.number)) return true;
        seen.insert(current.number);
        // Example: #5 goes from `a` into `b`, and #6 from `b` into `a`. Starting at #6, its target
        // `a` is the branch of #5, so the stack is a loop. A branch in a fork only shares the
        // name, hence the first test.
        if (!request.fork && current.target == request.branch) return true;
        // The walk ends at the default branch. If `base` is unset, the comparison is false and the
        // walk goes on until no request is left.
        if (current.target.empty() || current.target == base || !branch_ok(current.target)) return false;
        const auto listed = listed_from(place, folder, origin, current.target);
        // A failed lookup counts as no loop. `under` then reports `Open`, the state that holds the
        // merge back.
        if (!listed) return false;
        const Mr* next = nullptr;
        for (const Mr& m : *listed)
            if (!m.fork && m.number != current.number && m.branch == current.target) {
                next = &m;
                break;
            }
        if (!next) return false;
        // Copied out because `next` points into `listed`, which ends with this pass of the loop.
        Mr following = *next;
        current = std::move(following);
        if (seen.size() >= kWalkMax) return false;
    }
}

}  // namespace

// Tells what lies below a request: the default branch, open requests that feed its target branch,
// a loop, nothing, or unknown. A lookup that fails must end as unknown and not as nothing, since
// `under_block` stops a merge for the first and lets it pass for the second.
Under under(const hostfs::At& place, const fs::path& folder, const Origin& origin, const Mr& request) {
    if (request.target.empty()) return unknown("the forge did not name the branch it merges into", false);
    const std::optional<std::string> base = default_branch(place, folder, origin);
    // The usual case. It is answered from the cache after the first time and needs no listing.
    if (base && *base == request.target) return Under{Under::State::Base, {}, {}, {}, false};
    if (!branch_ok(request.target)) return unknown(not_looked_up(request.target), true);
    auto listed = listed_from(place, folder, origin, request.target);
    if (!listed) return unknown(listed.error().message, false);
    std::vector<Mr> selected;
    // Forks are left out because their branch only shares the name with the target. The request
    // itself is left out too, so it cannot be reported as lying under itself.
    for (Mr& m : *listed)
        if (!m.fork && m.number != request.number && m.branch == request.target) selected.push_back(m);
    if (selected.empty()) {
        // A listing that reached `kFromListMax` entries may have left out the one that matters, so
        // finding none in it proves nothing.
        if (listed->size() < kFromListMax) return Under{Under::State::None, {}, base, {}, false};
        return unknown("more than " + std::to_string(kFromListMax) + " open requests come from a branch named " +
                           request.target,
                       true);
    }
    // Only the first selected request is followed down, while all of them are returned.
    const bool loop = loops(place, folder, origin, request, selected.front(), base);
    return Under{loop ? Under::State::Loop : Under::State::Open, std::move(selected), {}, {}, false};
}

// Only `Open` and `Unknown` hold a merge back; for `Base`, `None` and `Loop` there is no sentence.
// `Open` names the first request of the list as the one to merge before this one.
std::optional<std::string> under_block(std::string_view reference, const Under& u) {
    if (u.state == Under::State::Open && !u.prs.empty())
        return "merge " + u.prs.front().ref + " first: " + std::string(reference) +
               " is stacked on it and would merge into " + u.prs.front().branch;
    if (u.state == Under::State::Unknown)
        return "can't tell whether a pull request under it is still open (" + u.reason + ")";
    return std::nullopt;
}

// Reads everything afresh instead of relying on an earlier `detail`, because labels, pipeline and
// commits may have changed since. Any gate that is closed returns its sentence, and nothing is
// sent.
Json merge(const hostfs::At& place, const fs::path& folder, std::uint64_t number, std::string_view sha) {
    const auto r = read(place, folder, number, false);
    if (!r) return failure(r.error().message);
    // The caller passes the head it has seen. A push in between changes the id and ends the merge
    // before any other test.
    if (r->mr.sha != sha) return failure("new commits arrived since you read it: read it again");
    // Only the signed-in user's own verdict comment can count.
    std::optional<std::string> who;
    if (auto login = me_of(place, folder, r->origin)) who = std::move(*login);
    const auto found = verdict_of(r->notes, r->mr.sha, r->mr, who);
    if (auto block = merge_ready(r->mr, found ? std::optional<std::string_view>(found->word) : std::nullopt))
        return failure(*block);
    // Comes after `merge_ready` because it may need several more calls to the forge; a request
    // that is not ready never causes them.
    if (auto block = under_block(r->mr.ref, under(place, folder, r->origin, r->mr))) return failure(*block);
    Words words;
    switch (r->origin.kind) {
        case ForgeKind::GitLab: words = pipelines::argv::gl_merge(r->origin.path, number, sha); break;
        case ForgeKind::GitHub: words = pipelines::argv::gh_merge(r->origin.path, number, sha); break;
        case ForgeKind::Gitea: words = forge_gitea::argv::merge(r->origin.path, number, sha); break;
    }
    return done(pipelines::run(place, folder, words, r->origin));
}

// ---------------------------------------------------------------- the detail

namespace {

// The line feed is part of the match, so the heading must fill the first line of the note
// completely.
constexpr std::string_view kSelfCheck = "### Self-check in a browser\n";

// Returns the first fitting note in the order of `notes`, or null. A note counts only if its
// writer is the signed-in user, or the request's author when the request is marked as an agent's;
// others may use the same heading without effect.
Json self_check(const Read& r, const std::optional<std::string>& who) {
    if (r.origin.kind != ForgeKind::GitLab || !r.notes.is_array()) return nullptr;
    for (const Json& note : r.notes) {
        const Json* body = rd::member(note, "body");
        if (!body || !body->is_string() || !body->get_ref<const std::string&>().starts_with(kSelfCheck)) continue;
        const Json* author = rd::member(note, "author");
        const std::string user = author ? rd::text(*author, "username") : std::string();
        if (user.empty()) continue;
        const bool by_agent_author = r.mr.agent && ascii_ieq(user, r.mr.author);
        const bool by_me = who && ascii_ieq(user, *who);
        if (!by_agent_author && !by_me) continue;
        Json o = Json::object();
        o["body"] = *body;
        const auto id = rd::count(note, "id");
        // The note is still returned when its id cannot be read; the id is then null.
        o["note"] = id ? Json(*id) : Json(nullptr);
        o["by"] = user;
        return o;
    }
    return nullptr;
}

}  // namespace

// A failed `read` fails the whole answer, while the later lookups do not: an unknown user becomes
// null in `me`, and an unclear stack is reported inside `under`.
Json detail(const hostfs::At& place, const fs::path& folder, std::uint64_t number) {
    const auto r = read(place, folder, number, true);
    if (!r) return failure(r.error().message);
    // The signed-in user comes first: a verdict counts only when it is theirs.
    std::optional<std::string> who;
    if (auto login = me_of(place, folder, r->origin)) who = std::move(*login);
    const auto found = verdict_of(r->notes, r->mr.sha, r->mr, who);
    const auto block = merge_ready(r->mr, found ? std::optional<std::string_view>(found->word) : std::nullopt);
    const Under stack = under(place, folder, r->origin, r->mr);
    Json o = Json::object();
    o["ok"] = true;
    switch (r->origin.kind) {
        case ForgeKind::GitLab: o["forge"] = "gitlab"; break;
        case ForgeKind::GitHub: o["forge"] = "github"; break;
        case ForgeKind::Gitea: o["forge"] = "gitea"; break;
    }
    o["sign"] = r->origin.kind == ForgeKind::GitLab ? "!" : "#";
    o["repo"] = r->origin.path;
    o["mine"] = who && *who == r->mr.author;
    o["me"] = who ? Json(*who) : Json(nullptr);
    o["mr"] = pipelines::to_json(r->mr);
    o["description"] = r->description;
    o["files"] = to_json(r->files);
    o["verdict"] = found ? Json(found->word) : Json(nullptr);
    o["verdict_by"] = found ? Json(found->author) : Json(nullptr);
    o["verdict_at"] = found ? Json(found->at) : Json(nullptr);
    // Covers `merge_ready` alone. The stack is sent separately as `under`, so `merge` can still
    // refuse a request that has true here.
    o["merge_ok"] = !block;
    o["merge_block"] = block ? Json(*block) : Json(nullptr);
    o["under"] = to_json(stack);
    o["self_check"] = self_check(*r, who);
    return o;
}

// ---------------------------------------------------------------- commands

namespace {

// The three steps of every review command: the place (its sentence at
// once), the work on the task pool, a failed task as the failure answer.
Json review(const std::optional<std::string>& host, const std::function<Json(const hostfs::At&)>& work) {
    auto at = command::frame::place(host);
    if (!at) return failure(at.error().message);
    return command::frame::failure_document([at = *at, work] { return work(at); },
                                        [](const std::string& text) { return failure(text); });
}

}  // namespace

// Arguments that cannot be read leave through `TRY` as an error of the command, while everything
// later comes back as a document with `ok` false. The lambdas copy the members they need, because
// `a` ends with the handler.
void register_commands(command::Registry& registry) {
    registry.add("pr_review_detail", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PrReviewDetail::read(call));
        return review(a.host,
                      [cwd = a.cwd, number = a.number](const hostfs::At& at) { return detail(at, cwd, number); });
    });
    registry.add("pr_review_me", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PrReviewMe::read(call));
        return review(a.host, [cwd = a.cwd](const hostfs::At& at) { return me(at, cwd); });
    });
    registry.add("pr_review_verdict", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PrReviewVerdict::read(call));
        return review(a.host, [cwd = a.cwd, number = a.number, sha = a.sha, accept = a.accept, reason = a.reason](
                                  const hostfs::At& at) { return verdict(at, cwd, number, sha, accept, reason); });
    });
    registry.add("pr_review_upload", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PrReviewUpload::read(call));
        return review(a.host, [cwd = a.cwd, secret = a.secret, file = a.file](const hostfs::At& at) {
            return upload(at, cwd, secret, file);
        });
    });
    registry.add("pr_review_merge", [](command::Call& call) -> Result<Json> {
        TRY(auto a, command::args::PrReviewMerge::read(call));
        return review(a.host, [cwd = a.cwd, number = a.number, sha = a.sha](const hostfs::At& at) {
            return merge(at, cwd, number, sha);
        });
    });
}

}  // namespace corvex::pr_review
