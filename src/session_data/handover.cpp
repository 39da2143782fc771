/*
 * Gathers the git facts of a worktree into one JSON document, and checks and stores a finished
 * hand-over record. `state` finds the top folder, picks a commit to compare with, takes a tree of
 * the present content and diffs the two. `save` passes the record through `checked` first, so
 * nothing is written for a refused one. The two paths share no state. The small git helpers differ
 * in how they fail: `git` keeps the error, while `line` turns it into no value.
 */
#include "session_data/handover.hpp"

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "gateway/intel.hpp"
#include "platform/platform.hpp"
#include "session_data/chat_text.hpp"
#include "session_data/place.hpp"

namespace corvex::handover {
namespace {

// A count from numstat, with an optional leading plus. The "-" git prints for a binary file is no
// digit and gives none. Nineteen digits is the longest length that cannot overflow 64 bits, so
// longer input is refused before the arithmetic.
std::optional<std::uint64_t> count(std::string_view t) {
    if (t.starts_with('+')) t.remove_prefix(1);
    if (t.empty() || t.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : t) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Cuts to at most `max` bytes without splitting a character. With `max` 4, "abc" followed by a
// two-byte letter is 5 bytes; offset 4 lies inside that letter, so the cut moves back to 3 and
// leaves "abc".
std::string cut_at(std::string text, std::size_t max, bool& cut) {
    cut = false;
    if (text.size() <= max) return text;
    std::size_t at = max;
    while (at > 0 && !utf8::is_boundary(text, at)) --at;
    text.resize(at);
    cut = true;
    return text;
}

}  // namespace

// The place's `git` treats a non-zero exit as an answer; here it becomes an error, so callers can
// use `TRY` and read only output that succeeded.
Result<std::string> git(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args) {
    TRY(auto ran, session_data::place::git(at, folder, args));
    if (ran.code != 0) return fail(utf8::lossy(ran.err));
    return std::move(ran.out);
}

std::optional<std::string> line(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args) {
    auto out = git(at, folder, args);
    if (!out) return std::nullopt;
    std::string trimmed(utf8::trim(utf8::lossy(*out)));
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

Json numstat_files(std::string_view output) {
    const std::string decoded = utf8::lossy(output);
    // The pieces are views into `decoded`, which therefore has to outlive them. Output ending in
    // NUL leaves one empty last piece, which the loop below skips.
    std::vector<std::string_view> pieces;
    std::size_t pos = 0;
    while (pos <= decoded.size()) {
        std::size_t nul = decoded.find('\0', pos);
        if (nul == std::string::npos) nul = decoded.size();
        pieces.push_back(std::string_view(decoded).substr(pos, nul - pos));
        pos = nul + 1;
    }
    Json files = Json::array();
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::string_view piece = pieces[i];
        while (piece.starts_with('\n')) piece.remove_prefix(1);
        if (piece.empty()) continue;
        const std::size_t t1 = piece.find('\t');
        if (t1 == std::string_view::npos) continue;
        const std::size_t t2 = piece.find('\t', t1 + 1);
        if (t2 == std::string_view::npos) continue;
        // Only the first two tabs separate fields, so a path that itself holds a tab stays whole.
        std::string_view path = piece.substr(t2 + 1);
        if (path.empty()) {
            // A rename: the old path, then the new one.
            if (i + 2 >= pieces.size()) break;
            path = pieces[i + 2];
            // Steps over both names so that they are not parsed as entries. For "1\t2\t", "old",
            // "new" the path is "new", and the loop goes on at the fourth piece.
            i += 2;
        }
        auto a = count(piece.substr(0, t1));
        auto d = count(piece.substr(t1 + 1, t2 - t1 - 1));
        Json f = Json::object();
        f["p"] = std::string(path);
        // A null count marks a binary file and stays distinct from zero changed lines.
        f["a"] = a ? Json(*a) : Json();
        f["d"] = d ? Json(*d) : Json();
        files.push_back(std::move(f));
    }
    return files;
}

Result<Json> state(const hostfs::At& at, std::string_view folder, const Snapshots& reads) {
    if (!reads.toplevel || !reads.snapshot) return fail("review store not ready");
    auto top_text = reads.toplevel(at, folder);
    if (!top_text) return fail("The session's folder is not a git worktree.");
    const fs::path top(*top_text);
    // A repository without commits has no HEAD to verify, so `head` stays empty. `base` then stays
    // empty too, and the document has no files and no patch.
    auto head = line(at, top, {"rev-parse", "--verify", "--quiet", "HEAD"});
    auto branch = line(at, top, {"rev-parse", "--abbrev-ref", "HEAD"});
    // Git answers "HEAD" for a detached checkout, which is not a branch name, so the document gets
    // null.
    if (branch == "HEAD") branch.reset();
    std::optional<std::string> base;
    if (head) {
        // The first candidate sharing history with HEAD wins, the remote-tracking name before the
        // local one. On a local main without "origin/main" the merge base is HEAD itself, so the
        // diff shows only uncommitted work.
        for (const char* candidate : {"origin/main", "main", "origin/master", "master"}) {
            base = line(at, top, {"merge-base", "HEAD", candidate});
            if (base) break;
        }
    }
    // The tree is taken once and used for every diff below, so the file list, the marks and the
    // patch describe the same content even if files change meanwhile.
    TRY(auto tree, reads.snapshot(at, top));
    Json files = Json::array();
    std::size_t uncommitted = 0;
    std::string patch;
    bool patch_cut = false;
    const auto diff_base = base ? base : head;
    if (diff_base) {
        TRY(auto numstat, git(at, top, {"diff", "--numstat", "-z", "-M", *diff_base, tree}));
        files = numstat_files(numstat);
        // Names are read NUL-separated, so a name git would quote still
        // matches its entry.
        std::vector<std::string> names;
        // A failure here is tolerated: `uncommitted` stays 0 and no file is marked, but the rest
        // of the document is still built.
        if (auto changed = git(at, top, {"diff", "--name-only", "-z", "HEAD", tree})) {
            // Decoded the same lossy way as the numstat output, otherwise a name that is not UTF-8
            // would not compare equal.
            const std::string listed = utf8::lossy(*changed);
            for (std::size_t pos = 0; pos < listed.size();) {
                std::size_t nul = listed.find('\0', pos);
                if (nul == std::string::npos) nul = listed.size();
                if (nul > pos) names.push_back(listed.substr(pos, nul - pos));
                pos = nul + 1;
            }
        }
        // This can exceed the number of marked files. A file changed in a commit and then restored
        // on disk differs from HEAD but not from the base, so it is counted here yet absent from
        // `files`.
        uncommitted = names.size();
        for (auto& f : files)
            if (std::find(names.begin(), names.end(), f["p"].get<std::string>()) != names.end()) f["u"] = true;
        TRY(auto raw_patch, git(at, top, {"diff", "--no-color", "-M", *diff_base, tree}));
        // Decoding comes before the cut, so the limit counts bytes of the decoded text and the cut
        // can rely on character boundaries.
        patch = cut_at(utf8::lossy(raw_patch), kPatchMax, patch_cut);
    }
    Json doc = Json::object();
    doc["root"] = *top_text;
    doc["branch"] = branch ? Json(*branch) : Json();
    doc["base"] = base ? Json(*base) : Json();
    doc["head"] = head ? Json(*head) : Json();
    doc["tree"] = tree;
    doc["files"] = std::move(files);
    doc["uncommitted"] = uncommitted;
    doc["patch"] = std::move(patch);
    doc["patch_cut"] = patch_cut;
    return doc;
}

// The length is tested before parsing, so an overlong record is refused without building a
// document from it.
Result<std::pair<Json, std::string>> checked(std::string_view text) {
    if (session_data::char_count(text) > kRecordMax)
        return fail("The hand-over record is longer than " + std::to_string(kRecordMax) + " characters.");
    auto doc = parse_json(text);
    if (!doc) return fail("The hand-over record is not JSON.");
    const auto refused_schema = "Not a " + std::string(kSchema) + " record.";
    if (!doc->is_object()) return fail(refused_schema);
    auto v = doc->find("v");
    if (v == doc->end() || !v->is_string() || *v != kSchema) return fail(refused_schema);
    auto id = doc->find("id");
    bool ok = id != doc->end() && id->is_string();
    if (ok) {
        const auto& s = id->get_ref<const std::string&>();
        // An id is 1 to 64 ASCII letters, digits or hyphens; "a1-b2" gives the key
        // "handover-a1-b2".
        ok = !s.empty() && s.size() <= 64 &&
             std::all_of(s.begin(), s.end(), [](char c) { return text::is_ascii_alnum(c) || c == '-'; });
    }
    if (!ok) return fail("The hand-over record has no usable id.");
    // The key is built before the document is moved out, because `id` points into that document.
    std::string key = "handover-" + id->get<std::string>();
    return std::make_pair(std::move(*doc), std::move(key));
}

// The error-code overload keeps an unreadable path from throwing; like a missing folder or a plain
// file, it falls back to home.
fs::path project(std::string_view folder) {
    std::error_code ec;
    if (!folder.empty() && fs::is_directory(fs::path(folder), ec)) return fs::path(folder);
    return platform::home();
}

Result<Json> save(std::string_view cwd, std::string_view record) {
    TRY(auto check, checked(record));
    const fs::path folder = project(cwd);
    Json args = Json::object();
    args["category"] = "handover";
    args["key"] = check.second;
    // The caller's original text is stored, not the parsed document written out again, so spacing
    // and member order survive.
    args["value"] = std::string(record);
    TRY(auto answer, intel::knowledge_write(folder, "remember", args));
    Json out = Json::object();
    // `ok` means the write returned no error. What the companion itself answered is in
    // `confirmed`, which is null when its answer lacks that member or is no object.
    out["ok"] = true;
    auto member = [&](const char* key) {
        if (!answer.is_object()) return Json();
        auto it = answer.find(key);
        return it == answer.end() ? Json() : *it;
    };
    out["confirmed"] = member("confirmed");
    out["key"] = check.second;
    out["project"] = folder.string();
    out["message"] = member("message");
    return out;
}

}  // namespace corvex::handover
