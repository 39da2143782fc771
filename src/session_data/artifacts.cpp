/*
 * Finds the files a session's agent changed and serves the diff, open and read operations on a
 * single file. touched and touched_many only locate a transcript, directly or through a host's
 * mirror, and leave the parsing to touched_at. The three artifact operations ask allowed() first,
 * so a refused path ends in kNotListed before git, a copy or a read is tried. artifact_diff then
 * works in stages: it confirms a work tree, picks a base revision, produces the diff in one of
 * three ways, repairs its UTF-8 and cuts it.
 */
#include "session_data/artifacts.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "remote/transcripts.hpp"
#include "session_data/chat_text.hpp"
#include "session_data/file_io.hpp"
#include "session_data/place.hpp"
#include "session_data/reader.hpp"
#include "session_data/transcript.hpp"

namespace corvex::session_data {
namespace {

// It starts with a line feed because the cut can fall in the middle of a line. It is added after
// the cut, so a shortened diff is longer than kDiffMax by this text.
constexpr std::string_view kDiffCut = "\n@@ … diff cut at 400 KB — open the file for the rest @@\n";

// git in the artifact's folder: the repository's configuration must not
// start programs, and the file name is a literal path.
const place::GitOptions kDiffGit{.config = {"core.fsmonitor=false"}, .literal_paths = true};

// The value becomes part of a git argument, so only the characters of a timestamp pass:
// "2024-05-01T10:00:00Z" does, "2 days ago" does not because of its spaces. A refused value is no
// error; artifact_diff then compares with HEAD.
bool since_ok(std::string_view since) {
    if (since.empty()) return false;
    return std::all_of(since.begin(), since.end(), [](char c) {
        return text::is_ascii_alnum(c) || c == '+' || c == '-' || c == '.' || c == ':';
    });
}

// A git that could not be run counts as "no", just like a non-zero exit.
bool exits_zero(const hostfs::At& at, const fs::path& folder, const std::vector<std::string>& args) {
    auto ran = place::git(at, folder, args, kDiffGit);
    return ran && ran->code == 0;
}

}  // namespace

Json to_json(const Touched& t) { return Json{{"path", t.path}, {"ts", t.ts}}; }

std::vector<Touched> touched_at(const fs::path& path, std::string_view cwd) {
    std::vector<Touched> out;
    auto file = OpenFile::open(path);
    if (!file) return out;
    std::uint64_t size = 0;
    if (auto facts = file->facts()) size = facts->size;
    // A 5 MiB transcript is read from 3 MiB on. The window may then open in the middle of a line,
    // which is what the start > 0 flag below reports.
    const std::uint64_t start = size > kTouchedWindow ? size - kTouchedWindow : 0;
    auto bytes = file->read_at(start, size - start);
    if (!bytes) return out;
    for_each_line(*bytes, start > 0, [&](std::string_view raw) {
        if (raw.size() > kLongLine) return;
        // A cheap text search spares most lines the JSON parse. It is also the only test for
        // "assistant", so removing it would change the result and not just the speed.
        if (raw.find("\"tool_use\"") == std::string_view::npos || raw.find("\"assistant\"") == std::string_view::npos)
            return;
        const std::string decoded = utf8::valid(raw) ? std::string(raw) : utf8::lossy(raw);
        auto doc = parse_json(decoded);
        if (!doc || !doc->is_object()) return;
        if (auto side = doc->find("isSidechain"); side != doc->end() && side->is_boolean() && side->get<bool>()) return;
        std::string ts;
        if (auto t = doc->find("timestamp"); t != doc->end() && t->is_string()) ts = t->get<std::string>();
        auto message = doc->find("message");
        if (message == doc->end() || !message->is_object()) return;
        auto content = message->find("content");
        if (content == message->end() || !content->is_array()) return;
        for (const auto& block : *content) {
            if (!block.is_object()) continue;
            auto type = block.find("type");
            if (type == block.end() || *type != "tool_use") continue;
            auto name = block.find("name");
            const auto verb = file_tool(name != block.end() && name->is_string() ? name->get<std::string>() : "");
            // file_tool also knows "published", which does not count as a change here. These words
            // must match the ones it returns.
            if (!verb || (*verb != "edited" && *verb != "written")) continue;
            auto input = block.find("input");
            if (input == block.end()) continue;
            for (const auto& p : file_paths(*input)) {
                std::string absolute = abs(cwd, p);
                // A repeated path keeps its place and takes the newer time: a at 10:00, b at
                // 10:05, a at 10:07 gives a 10:07, b 10:05. Paths are compared as text after abs.
                auto it = std::find_if(out.begin(), out.end(), [&](const Touched& t) { return t.path == absolute; });
                if (it != out.end())
                    it->ts = ts;
                else
                    out.push_back(Touched{std::move(absolute), ts});
            }
        }
    });
    return out;
}

std::vector<Touched> touched(std::string_view cwd, std::string_view id) {
    auto path = transcript_path(cwd, id);
    if (!path) return {};
    return touched_at(*path, cwd);
}

std::vector<std::pair<std::string, std::vector<Touched>>> touched_many(
    const std::vector<TouchedEntry>& entries, const std::map<std::string, std::string>& hosts) {
    std::vector<std::pair<std::string, std::vector<Touched>>> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        auto host = hosts.find(e.key);
        std::vector<Touched> list;
        if (host != hosts.end() && !host->second.empty() && host->second != "local") {
            auto mirror = remote::sync_transcript(host->second, e.cwd, e.id);
            // The mirror can fail or be absent, hence the two tests. Either way the entry is still
            // added with an empty list, so the result keeps one element per entry.
            if (mirror && *mirror) list = touched_at(**mirror, e.cwd);
        } else if (auto path = transcript_path(e.cwd, e.id)) {
            list = touched_at(*path, e.cwd);
        }
        out.emplace_back(e.key, std::move(list));
    }
    return out;
}

std::string added_diff(std::string_view name, std::string_view bytes) {
    const std::string n(name);
    if (bytes.find('\0') != std::string_view::npos)
        return "diff --git a/" + n + " b/" + n + "\nnew file\nBinary files /dev/null and b/" + n + " differ\n";
    const std::string text = utf8::valid(bytes) ? std::string(bytes) : utf8::lossy(bytes);
    std::vector<std::string_view> lines;
    for_each_line(text, false, [&](std::string_view l) { lines.push_back(l); });
    // The count in the hunk header and the + lines below come from the same list; a unified diff
    // is malformed when they disagree.
    std::string out = fmt::format("diff --git a/{0} b/{0}\nnew file mode 100644\n--- /dev/null\n+++ b/{0}\n@@ -0,0 +1,{1} @@\n",
                                  n, lines.size());
    for (auto l : lines) {
        out.push_back('+');
        out.append(l);
        out.push_back('\n');
    }
    if (!text.empty() && text.back() != '\n') out += "\\ No newline at end of file\n";
    return out;
}

Result<std::optional<std::string>> artifact_diff(const hostfs::At& at, const fs::path& path,
                                                 const std::optional<std::string>& since) {
    if (!allowed(path.string())) return fail(std::string(kNotListed));
    const fs::path folder = path.parent_path();
    const std::string name = path.filename().string();
    if (folder.empty() || name.empty()) return std::optional<std::string>{};
    auto inside = place::git(at, folder, {"rev-parse", "--is-inside-work-tree"}, kDiffGit);
    // A host that cannot be asked says so rather than showing no change.
    if (!inside && !at.here()) return fail(std::move(inside).error());
    if (!inside || inside->code != 0) return std::optional<std::string>{};

    std::string base = "HEAD";
    // With --error-unmatch, ls-files exits non-zero for a name that is not in the index. This
    // answer stands unless a commit found through `since` replaces it.
    bool exists = exits_zero(at, folder, {"ls-files", "--error-unmatch", "--", name});
    if (since && since_ok(*since)) {
        auto log = place::git(at, folder, {"log", "--since=" + *since, "--format=%H", "--", name}, kDiffGit);
        if (log && log->code == 0) {
            std::string_view out = text::trim_ascii(log->out);
            // git log prints the newest commit first, so the last line is the oldest. For "c3",
            // "c2", "c1" the base becomes c1^, the state before the first change in the period.
            const std::size_t lf = out.rfind('\n');
            const std::string commit(text::trim_ascii(lf == std::string_view::npos ? out : out.substr(lf + 1)));
            if (!commit.empty()) {
                if (exits_zero(at, folder, {"rev-parse", "--verify", "--quiet", commit + "^"})) {
                    base = commit + "^";
                    // The "./" makes git look the name up from this folder instead of the
                    // repository's root. If the oldest commit created the file, its parent lacks
                    // it and the whole file is shown as new.
                    exists = exits_zero(at, folder, {"cat-file", "-e", commit + "^:./" + name});
                } else {
                    // The oldest commit is the repository's first and has no parent to compare
                    // with, so the file is shown as new.
                    exists = false;
                }
            }
        }
    }

    std::string diff;
    if (exists) {
        TRY(auto ran, place::git(at, folder,
                                 {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "-U3", base, "--", name},
                                 kDiffGit));
        diff = std::move(ran.out);
    } else if (at.here()) {
        // git diff --no-index exits with 1 when the files differ, so the exit code must not be
        // taken as a failure here.
        TRY(auto ran, place::git(at, folder,
                                 {"diff", "--no-color", "--no-ext-diff", "--no-textconv", "--no-index", "--",
                                  "/dev/null", name},
                                 kDiffGit));
        diff = std::move(ran.out);
    } else {
        TRY(auto bytes, place::read_all(at, path, kHostDiffRead));
        diff = added_diff(name, bytes);
    }
    // The repair comes before the size test because replacement characters can lengthen the text,
    // and the search for a character boundary below needs valid UTF-8.
    if (!utf8::valid(diff)) diff = utf8::lossy(diff);
    if (diff.size() > kDiffMax) {
        std::size_t cut = kDiffMax;
        while (cut > 0 && !utf8::is_boundary(diff, cut)) --cut;
        diff.resize(cut);
        diff += kDiffCut;
    }
    return std::optional<std::string>(std::move(diff));
}

Status open_artifact(const hostfs::At& at, const fs::path& path, bool reveal, platform::Desktop& desktop) {
    if (!allowed(path.string())) return fail(std::string(kNotListed));
    // The permission check has to stay ahead of this, or a refused path would already be copied
    // from its host.
    TRY(auto copy, place::local_copy(at, path, kOpenCopyMax));
    if (!at.here()) return open_host_copy(copy, reveal, desktop);
    return reveal ? desktop.reveal(copy) : desktop.open(copy);
}

Result<FileView> read_artifact(const hostfs::At& at, const fs::path& path) {
    if (!allowed(path.string())) return fail(std::string(kNotListed));
    return view_file_at(at, path);
}

}  // namespace corvex::session_data
