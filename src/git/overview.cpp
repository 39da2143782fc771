/*
 * Builds one JSON answer about a folder from several separate git reads. `overview_text` finds the
 * top folder first and runs the later reads there; one that fails leaves its part empty, null or
 * false. It joins the parts as text, so the file entries go in as `StatusText` holds them, and
 * `overview` parses that text for callers who want an object. The log and worktree parsers work on
 * a lossy UTF-8 copy and hold views into it until each value is copied into JSON.
 */
#include "git/overview.hpp"

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"
#include "git/facts.hpp"
#include "git/runner.hpp"
#include "git/status.hpp"

namespace corvex::git {

namespace {

// Keeps empty pieces: n separators give n + 1 pieces, and empty text gives one empty piece. The
// views point into `s`, which must outlive them. `sep` must not be empty, or `start` would stop
// advancing.
std::vector<std::string_view> split(std::string_view s, std::string_view sep) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
        auto at = s.find(sep, start);
        if (at == std::string_view::npos) {
            out.push_back(s.substr(start));
            return out;
        }
        out.push_back(s.substr(start, at - start));
        start = at + sep.size();
    }
}

std::vector<std::string_view> lines(std::string_view s) {
    auto out = split(s, "\n");
    // A final line feed ends a line rather than starting another: "a\nb\n" splits into "a", "b"
    // and "", and the last piece goes.
    if (!out.empty() && out.back().empty()) out.pop_back();
    for (auto& l : out) {
        if (l.ends_with('\r')) l.remove_suffix(1);
    }
    return out;
}

std::uint64_t seconds_ms(std::string_view s) {
    if (s.empty()) return 0;
    std::uint64_t v = 0;
    for (char c : s) {
        if (!text::is_ascii_digit(c)) return 0;
        const auto d = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, so that neither this step nor the final times 1000 can wrap:
        // `v * 10 + d` stays at or below UINT64_MAX / 1000.
        if (v > (UINT64_MAX / 1000 - d) / 10) return 0;
        v = v * 10 + d;
    }
    return v * 1000;
}

}  // namespace

Json log_entries(std::string_view output) {
    const std::string text = utf8::lossy(output);
    Json log = Json::array();
    for (auto line : lines(text)) {
        auto f = split(line, "\x1f");
        if (f.size() != 4) continue;
        Json c = Json::object();
        c["sha"] = std::string(f[0]);
        c["subject"] = std::string(f[1]);
        c["author"] = std::string(f[2]);
        c["at"] = seconds_ms(f[3]);
        log.push_back(std::move(c));
    }
    return log;
}

Json worktree_entries(std::string_view output) {
    const std::string text = utf8::lossy(output);
    Json list = Json::array();
    // An empty line ends each record, so the last split leaves an empty block; its path stays null
    // and it is not listed.
    for (auto block : split(text, "\n\n")) {
        Json w = Json::object();
        w["path"] = nullptr;
        w["branch"] = nullptr;
        w["head"] = nullptr;
        w["detached"] = false;
        w["locked"] = false;
        w["prunable"] = false;
        w["bare"] = false;
        for (auto line : lines(block)) {
            const auto sp = line.find(' ');
            const std::string_view word = line.substr(0, sp);
            // "detached" and "bare" stand alone on their line, while "locked" and "prunable" may
            // be followed by a reason, which is not kept.
            const std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
            if (word == "worktree") {
                w["path"] = std::string(rest);
            } else if (word == "branch") {
                std::string_view b = rest;
                if (b.starts_with("refs/heads/")) b.remove_prefix(11);
                w["branch"] = std::string(b);
            } else if (word == "HEAD") {
                size_t pos = 0;
                for (int k = 0; k < 7 && pos < rest.size(); ++k) utf8::next(rest, pos);
                w["head"] = std::string(rest.substr(0, pos));
            } else if (word == "detached") {
                w["detached"] = true;
            } else if (word == "locked") {
                w["locked"] = true;
            } else if (word == "prunable") {
                w["prunable"] = true;
            } else if (word == "bare") {
                w["bare"] = true;
            }
        }
        if (!w["path"].is_null()) list.push_back(std::move(w));
    }
    return list;
}

ToolsCache::ToolsCache(Search search, Now now) : m_search(std::move(search)), m_now(std::move(now)) {}

Json ToolsCache::get() {
    std::lock_guard lock(m_lock);
    const auto now = m_now();
    // The stored time is the one taken before the search, so a search of 5 s leaves its result
    // fresh for another 55 s.
    if (m_slot && now - m_slot->second < kMaxAge) return m_slot->first;
    Json t = Json::object();
    t["gh"] = m_search("gh");
    t["glab"] = m_search("glab");
    t["curl"] = m_search("curl");
    m_slot.emplace(t, now);
    return t;
}

Json tools() {
    // Built on the first call; the language makes that initialisation safe between threads, and
    // the cache's own lock covers the calls after it.
    static ToolsCache cache([](std::string_view name) { return has_tool(name); });
    return cache.get();
}

Result<StatusText> status_step(const std::filesystem::path& top) {
    StatusTextReader reader;
    // On an error this returns before `finish`, so what was already fed is dropped with the reader
    // and no partial status is answered.
    TRY_VOID(git_pieces(top, {"status", "--porcelain=v2", "--branch", "-z", "--untracked-files=all"},
                        [&](std::string_view piece) { reader.feed(piece); }));
    return std::move(reader).finish();
}

std::string overview_text(const std::filesystem::path& folder) {
    if (!is_folder(folder)) return R"({"repo":false})";
    auto top_line = git_line(folder, {"rev-parse", "--show-toplevel"});
    // Without git no folder reads as a repository: the view says why.
    if (!top_line && git_missing(top_line.error())) return R"({"repo":false,"gitMissing":true})";
    if (!top_line || top_line->empty()) return R"({"repo":false})";
    const std::filesystem::path top = *top_line;

    auto status_read = status_step(top);
    // A failed status counts as empty output, so the branch and files parts still exist in the
    // answer.
    StatusText status = status_read ? std::move(*status_read) : status_text("");
    auto log_out = git(top, {"log", "-8", "--format=%h%x1f%s%x1f%an%x1f%ct"});
    Json log = log_out ? log_entries(*log_out) : Json::array();
    Json remote_list = remotes(top);
    auto default_name = default_branch(top, remote_list);
    // Git keeps MERGE_HEAD while a merge is unfinished, so the name resolves just then; a read
    // that fails for another reason also counts as not merging.
    const bool merging = git_line(top, {"rev-parse", "-q", "--verify", "MERGE_HEAD"}).has_value();
    auto wt_out = git(top, {"worktree", "list", "--porcelain"});
    const Json worktrees = wt_out ? worktree_entries(*wt_out) : Json::array();

    const auto put = [](std::string& out, const Json& v) {
        // The `replace` handler keeps `dump` from throwing on a string that is not valid UTF-8.
        out.append(v.dump(-1, ' ', false, Json::error_handler_t::replace));
    };
    std::string out;
    out.reserve(status.files.size() + 4096);
    out.append(R"({"repo":true,"root":)");
    put(out, Json(*top_line));
    out.append(R"(,"branch":)");
    put(out, status.branch);
    out.append(merging ? R"(,"merging":true,"files":)" : R"(,"merging":false,"files":)");
    out.append(status.files);
    out.append(R"(,"worktrees":)");
    put(out, worktrees);
    out.append(R"(,"remotes":)");
    put(out, remote_list);
    out.append(R"(,"defaultBranch":)");
    put(out, default_name ? Json(*default_name) : Json(nullptr));
    out.append(R"(,"log":)");
    put(out, log);
    out.append(R"(,"tools":)");
    put(out, tools());
    out.push_back('}');
    return out;
}

Json overview(const std::filesystem::path& folder) {
    auto value = parse_json(overview_text(folder));
    // Text that does not parse gives an empty object, without even the `repo` key.
    return value ? std::move(*value) : Json::object();
}

}  // namespace corvex::git
