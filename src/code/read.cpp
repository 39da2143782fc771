/*
 * Builds the editor's JSON answers for file contents, file facts, earlier versions and folder
 * listings. Every request first settles the project's real folder through `root_of`, then confines
 * the path. Contents and listings go through the companion, whose answer decides whether text is
 * shown, shown read-only or refused. Errors are returned for requests that cannot be carried out,
 * while refused, binary and oversized files are ordinary answers with a flag. Nothing is kept
 * between calls.
 */
#include "code/read.hpp"

#include <exception>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "code/gateway.hpp"
#include "code/paths.hpp"

namespace corvex::code {

namespace {

constexpr std::string_view kReadWithheld = "Corvex shows this file with parts withheld, so it opens read-only.";
constexpr std::string_view kReadNotInRepo = "This version of the file is not in the repository.";

// A 32-bit signed integer: an optional sign and one or more ASCII digits.
std::optional<std::int32_t> read_int32(std::string_view t) {
    bool negative = false;
    if (t.starts_with('+') || t.starts_with('-')) {
        negative = t.front() == '-';
        t.remove_prefix(1);
    }
    if (t.empty()) return std::nullopt;
    std::int64_t v = 0;
    for (char c : t) {
        if (!text::is_ascii_digit(c)) return std::nullopt;
        v = v * 10 + (c - '0');
        // Tested after every digit, so the 64-bit value cannot overflow however long the input is.
        // The bound is one above the largest positive value to let "-2147483648" through; the
        // later test refuses "2147483648".
        if (v > 2147483648LL) return std::nullopt;
    }
    if (negative) v = -v;
    if (v > 2147483647LL) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

std::string_view read_trim_end(std::string_view t) {
    while (!t.empty() && text::is_ascii_space(t.back())) t.remove_suffix(1);
    return t;
}

Json read_refused_rev(const std::string& rel, std::string_view rev, std::string_view message) {
    Json o = Json::object();
    o["path"] = rel;
    o["rev"] = std::string(rev);
    o["refused"] = true;
    o["note"] = clean_refusal(message);
    return o;
}

// Lets `read_rev` go on for a file that is gone from the working folder but may still exist in an
// earlier version.
bool read_says_missing(std::string_view message) {
    const std::string lower = text::lower_ascii(message);
    return lower.find("not found") != std::string::npos || lower.find("does not exist") != std::string::npos ||
           lower.find("no such file") != std::string::npos;
}

// A line of tree decoration rather than an entry.
bool tree_decoration(std::string_view line) {
    if (line.starts_with('[')) return true;
    // Each marker tested below takes at least three bytes, as the two Unicode characters do in
    // UTF-8, so shorter lines are entries.
    if (line.size() < 3) return false;
    if (line.starts_with("\u2500") || line.starts_with("\u2026") || line.starts_with("...")) return true;
    const std::string_view t = utf8::trim(line);
    return t.starts_with("--- ") && t.ends_with(" ---");
}

}  // namespace

Result<Json> read(const hostfs::At& at, std::string_view root, std::string_view path) {
    TRY(Resolved file, resolve_at(at, root, path));
    Json o = Json::object();
    o["path"] = file.rel;
    o["abs"] = s(file.abs);
    o["mtime_ms"] = file.meta.mtime_ms;
    o["size"] = file.meta.size;
    // The size from the stat ends the request before any content is read. A file that grows past
    // the limit afterwards fails in `read_confined` instead.
    if (file.meta.size > kTextMax) {
        o["too_large"] = true;
        return o;
    }
    TRY(fs::path real_root, root_of(at, root));
    const std::string folder = s(real_root);

    std::optional<Cv> gated;
    Result<std::string> bytes = fail("");
    // Here the companion is asked only after the bytes prove to be UTF-8 text; on a host it is
    // asked alongside the read to save waiting.
    if (at.here()) {
        bytes = read_confined(at, real_root, file.abs, kTextMax);
    } else {
        // Both round trips at once; a throw on the second thread reads as no answer.
        Cv second{Cv::Unavailable{}};
        // The thread works on references to this function's locals, so `second` may be read only
        // after the join. The catch is needed because an exception leaving a thread ends the
        // program.
        std::thread asking([&second, &at, &folder, &file]() noexcept {
            try {
                second = corvex_read(at, folder, file.rel);
            } catch (...) {
                second = Cv{Cv::Unavailable{}};
            }
        });
        bytes = read_confined(at, real_root, file.abs, kTextMax);
        asking.join();
        gated = std::move(second);
    }
    // A failed read is reported even when the companion has already answered.
    if (!bytes) return fail(bytes.error().message);
    if (looks_binary(*bytes)) {
        o["binary"] = true;
        return o;
    }
    if (!utf8::valid(*bytes)) {
        o["not_utf8"] = true;
        return o;
    }
    if (!gated) gated = corvex_read(at, folder, file.rel);

    if (auto* text = std::get_if<Cv::Text>(&gated->outcome)) {
        // A prefix test rather than equality, so extra text after the content does not count as
        // withholding. For bytes "a\n" and the answer "a\n\n" the file is whole and "a\n" is
        // shown. An empty file is whole with whatever text comes back.
        const bool whole = text->text.starts_with(*bytes);
        o["text"] = whole ? *bytes : text->text;
        // The hash covers the bytes on disk, even when the text shown is the companion's shorter
        // one.
        o["hash"] = hash(*bytes);
        o["via"] = text->via;
        o["readonly"] = !whole;
        if (!whole) o["note"] = kReadWithheld;
        return o;
    }
    if (auto* refused = std::get_if<Cv::Refused>(&gated->outcome)) {
        o["refused"] = true;
        o["note"] = clean_refusal(refused->message);
        return o;
    }
    // Silence means different things by place: on a host the file stays hidden, while here the
    // bytes already read are shown and marked "direct".
    if (!at.here()) {
        o["refused"] = true;
        o["note"] = "Corvex on the host did not answer, so this file is not shown.";
        return o;
    }
    // The companion is silent on this computer: the file as read, marked so.
    o["text"] = *bytes;
    o["hash"] = hash(*bytes);
    o["via"] = "direct";
    o["readonly"] = false;
    return o;
}

Result<Json> stat(const hostfs::At& at, std::string_view root, const std::vector<std::string>& paths) {
    TRY(fs::path real_root, root_of(at, root));
    const std::size_t n = std::min(paths.size(), kStatMax);
    std::vector<fs::path> candidates;
    std::vector<bool> has(n, false);
    for (std::size_t i = 0; i < n; ++i) {
        // A path that `rel_of` refuses is no error for the whole call; it keeps its place in the
        // answer with "exists" false.
        if (auto rel = rel_of(real_root, paths[i])) {
            candidates.push_back(real_root / *rel);
            has[i] = true;
        }
    }
    const std::vector<hostfs::Meta> metas = candidates.empty() ? std::vector<hostfs::Meta>{}
                                                               : at.stat_many(candidates);
    Json out = Json::array();
    // `metas` has entries only for accepted paths, so it needs its own index. For "a", "../b" and
    // "c", `has` is true, false, true, and "a" takes entry 0 while "c" takes entry 1.
    std::size_t next = 0;
    for (std::size_t i = 0; i < n; ++i) {
        Json o = Json::object();
        o["path"] = paths[i];
        const hostfs::Meta* meta = nullptr;
        if (has[i]) {
            // If fewer facts come back than were asked for, the paths left over read as not
            // existing.
            if (next < metas.size()) meta = &metas[next];
            ++next;
        }
        // A link that leads out of the project shows nothing of its target.
        if (meta && meta->file && !meta->real.empty() && within(fs::path(meta->real), real_root)) {
            o["exists"] = true;
            o["mtime_ms"] = meta->mtime_ms;
            o["size"] = meta->size;
        } else {
            o["exists"] = false;
        }
        out.push_back(std::move(o));
    }
    return out;
}

// A leading "-" is refused because git would take it for an option. A colon is not in the list
// either, since it separates revision and path in the object name: "HEAD~2" passes, "HEAD:x" and
// "a b" do not.
bool revision_ok(std::string_view rev) {
    rev = utf8::trim(rev);
    if (rev.empty() || rev.front() == '-') return false;
    for (char c : rev) {
        if (text::is_ascii_alnum(c)) continue;
        if (std::string_view("._/~^@{}-").find(c) == std::string_view::npos) return false;
    }
    return true;
}

// The marker must close the text: "fatal\n[exit:128]\n" is a failure, "[exit:0]" is not, and
// neither is "[exit:]", which holds no number.
bool shell_failed(std::string_view t) {
    t = read_trim_end(t);
    if (t.empty() || !t.ends_with(']')) return false;
    const std::size_t at = t.rfind("[exit:");
    if (at == std::string_view::npos) return false;
    const std::string_view inner = t.substr(at + 6, t.size() - 1 - (at + 6));
    const auto code = read_int32(inner);
    return code && *code != 0;
}

std::optional<std::string> shell_output(std::string_view t, std::string_view via) {
    // Just one line feed is dropped from the command line's output, so blank lines that end the
    // file itself survive.
    if (via == "cli" && t.ends_with('\n')) t.remove_suffix(1);
    const std::string_view look = read_trim_end(t);
    if (const std::size_t at = look.rfind("[exit:"); at != std::string_view::npos) {
        // All that follows the last marker must be a number, so a file that mentions "[exit:1]" in
        // the middle of its text is not taken for a failed command.
        std::string_view after = look.substr(at + 6);
        while (after.ends_with(']')) after.remove_suffix(1);
        if (const auto code = read_int32(after); code && *code != 0) return std::nullopt;
    }
    return std::string(t);
}

Result<Json> read_rev(const hostfs::At& at, std::string_view root, std::string_view rev_given,
                      std::string_view path) {
    TRY(fs::path real_root, root_of(at, root));
    const std::string folder = s(real_root);
    if (!revision_ok(rev_given)) return fail("Not a version.");
    const std::string rev(utf8::trim(rev_given));
    TRY(std::string rel, rel_of(real_root, path));

    // The working file is read first as a gate: when the companion refuses it today, its earlier
    // versions are withheld too. A missing file or an unanswered call does not stop the request.
    const Cv working = corvex_read(at, folder, rel);
    if (auto* refused = std::get_if<Cv::Refused>(&working.outcome); refused && !read_says_missing(refused->message))
        return read_refused_rev(rel, rev, refused->message);

    std::string object = rev + ":" + rel;
    std::string quoted = "'";
    for (char c : object) {
        // A quote cannot be escaped inside single quotes, so it closes them, adds an escaped quote
        // and opens them again: HEAD:it's.c becomes 'HEAD:it'\''s.c'. The shell then sees one word
        // whatever the file name holds.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    quoted += "'";
    Json args = Json::object();
    args["command"] = "git show " + quoted;
    args["raw"] = true;
    args["cwd"] = folder;
    const Cv shown = corvex_tool(at, "ctx_shell", args, folder);
    if (std::holds_alternative<Cv::Unavailable>(shown.outcome))
        return fail("Corvex did not answer, so earlier versions cannot be shown.");
    if (auto* refused = std::get_if<Cv::Refused>(&shown.outcome)) {
        // A failed command is ruled out first, because git's message may repeat a path such as
        // "policy.txt" that `boundary_refusal` would match.
        if (!shell_failed(refused->message) && boundary_refusal(refused->message))
            return read_refused_rev(rel, rev, refused->message);
        return fail(std::string(kReadNotInRepo));
    }
    const auto& text = std::get<Cv::Text>(shown.outcome);
    auto output = shell_output(text.text, text.via);
    if (!output) return fail(std::string(kReadNotInRepo));
    // The exit marker is judged before the header is cut off, and the size and binary tests below
    // then see only the file's own content.
    Gated gated = gateway_header(*output);
    Json o = Json::object();
    o["path"] = rel;
    if (gated.body.size() > kTextMax) {
        o["too_large"] = true;
        return o;
    }
    if (looks_binary(gated.body)) {
        o["binary"] = true;
        return o;
    }
    // A text that is not UTF-8 is shown with its bad sequences replaced
    // rather than breaking the answer's JSON.
    o["text"] = utf8::lossy(gated.body);
    o["readonly"] = true;
    o["rev"] = rev;
    o["eol_unknown"] = true;
    if (gated.note) o["note"] = *gated.note;
    return o;
}

// Lines that start at the left edge are the folder's entries; indented ones are skipped. "src/
// (12)" gives the folder "src", "docs/" the folder "docs" and "a.txt" a file.
Json tree_entries(std::string_view text_in) {
    Json entries = Json::array();
    for (std::string_view raw : text::lines(text_in)) {
        if (raw.empty() || raw.front() == '\t' || raw.front() == ' ' || tree_decoration(raw)) continue;
        const std::string_view line = read_trim_end(raw);
        std::string name;
        bool dir = false;
        const std::size_t count = line.rfind("/ (");
        bool counted = false;
        if (count != std::string_view::npos && line.ends_with(')')) {
            const std::string_view digits = line.substr(count + 3, line.size() - 1 - (count + 3));
            counted = true;
            // The brackets must hold digits alone to be a count. "notes/ (old)" is not counted, so
            // it stays whole and is dropped below for its slash.
            for (char c : digits) counted = counted && text::is_ascii_digit(c);
            if (counted) {
                name = std::string(line.substr(0, count));
                dir = true;
            }
        }
        if (!counted) {
            if (line.ends_with('/')) {
                name = std::string(line.substr(0, line.size() - 1));
                dir = true;
            } else {
                name = std::string(line);
            }
        }
        // Happens for a line such as "/" or "/ (3)"; the whole line is put back, and its slash
        // then rules it out.
        if (name.empty()) {
            name = std::string(line);
            dir = false;
        }
        if (name.find('/') != std::string::npos || name == ".git") continue;
        Json e = Json::object();
        e["name"] = utf8::lossy(name);
        e["dir"] = dir;
        entries.push_back(std::move(e));
    }
    return entries;
}

// A refusal or silence from the companion is a normal answer with "available" false and a reason,
// so errors are left for a bad project folder or path.
Result<Json> dir_list(const hostfs::At& at, std::string_view root, std::string_view path) {
    TRY(fs::path real_root, root_of(at, root));
    fs::path folder = real_root;
    // A blank path lists the project folder itself; `rel_of` would fail it with "No file.".
    if (!utf8::trim(path).empty()) {
        TRY(std::string rel, rel_of(real_root, path));
        folder = real_root / rel;
    }
    Json args = Json::object();
    args["path"] = s(folder);
    args["depth"] = 1;
    args["show_hidden"] = true;
    const Cv got = corvex_tool(at, "ctx_tree", args, s(real_root));
    Json o = Json::object();
    if (auto* refused = std::get_if<Cv::Refused>(&got.outcome)) {
        o["available"] = false;
        o["why"] = clean_refusal(refused->message);
        return o;
    }
    if (std::holds_alternative<Cv::Unavailable>(got.outcome)) {
        o["available"] = false;
        o["why"] = "Corvex did not answer.";
        return o;
    }
    const auto& text = std::get<Cv::Text>(got.outcome);
    // The whole answer is searched before any entry is made, since an "ERROR:" line would
    // otherwise be listed as a file.
    for (std::string_view line : utf8::trimmed_lines(text.text)) {
        if (line.find("[cross-agent cache") != std::string_view::npos || line.starts_with("ERROR:")) {
            o["available"] = false;
            o["why"] = "Corvex answered without listing the folder.";
            return o;
        }
    }
    o["available"] = true;
    o["entries"] = tree_entries(text.text);
    o["via"] = text.via;
    return o;
}

}  // namespace corvex::code
