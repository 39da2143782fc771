/*
 * Turns the companion's plain-text answers about sessions and hand-off packages into JSON, and
 * checks what callers ask for before it is sent. `session` and `handoff` validate folder and
 * action, choose a way with `context::route`, call the tool and look for a refusal in the text
 * before parsing it. A session to show, or a package to show, pull, export or merge, must appear
 * in a list fetched in the same request, so the list call comes first. The `cli` flag travels by
 * reference through these calls and ends up as `via`, except where an action fixes the command
 * line.
 */
#include "session_data/cv_session.hpp"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "companion/cloud_run.hpp"
#include "gateway/context.hpp"

namespace corvex::cv_session {
namespace {

constexpr std::string_view kNoProject = "No project folder for this session.";

// Splits at runs of ASCII white space, so blank text gives no words. The results are views into
// `text` and must not outlive it.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && text::is_ascii_space(text[i])) ++i;
        std::size_t j = i;
        while (j < text.size() && !text::is_ascii_space(text[j])) ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

bool id_word_ok(std::string_view id) {
    // A leading dot is refused and "/" is not in the allowed set, so neither ".." nor a path can
    // pass as an id.
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    return std::all_of(id.begin(), id.end(),
                       [](char c) { return text::is_ascii_alnum(c) || c == '-' || c == '.' || c == '_'; });
}

std::string_view trim(std::string_view t) { return utf8::trim(t); }

// The unit must end the part: "12 calls" with unit "calls" leaves "12 ", which trims to 12. A
// missing unit or a non-number gives none.
std::optional<std::uint64_t> number_before(std::string_view part, std::string_view unit) {
    part = trim(part);
    if (!part.ends_with(unit)) return std::nullopt;
    return number(trim(part.substr(0, part.size() - unit.size())));
}

bool folder_ok(std::string_view cwd) {
    std::error_code ec;
    // With the error code overload, a folder that cannot be examined counts as no folder instead
    // of throwing.
    return !cwd.empty() && fs::is_directory(fs::path(cwd), ec);
}

std::string via(bool cli) { return cli ? "cli" : "service"; }

Json answer(bool cli, std::string text) {
    Json j = Json::object();
    j["via"] = via(cli);
    j["text"] = std::move(text);
    return j;
}

// `cli` is passed on as a reference, so if `tool_on` changes it, the caller's `via` shows the new
// value.
Result<std::string> call(bool& cli, bool write, std::string_view tool, const Json& args, const fs::path& cwd) {
    return context::tool_on(cli, write, tool, args, cwd);
}

// A call can succeed and still carry a refusal as its text; that becomes an error here. A result
// that already failed passes through unchanged.
Result<std::string> refused_or(Result<std::string> result) {
    if (!result) return result;
    if (auto r = refusal(*result)) return fail(*r);
    return result;
}

}  // namespace

std::optional<std::uint64_t> number(std::string_view t) { return text::parse_u64(t); }

std::optional<std::string> refusal(std::string_view text) {
    const std::string_view t = trim(text);
    // These prefixes are case-sensitive and count only at the start of the whole trimmed text,
    // while "refused:" below is looked for at the start of every line.
    for (std::string_view prefix : {"ERROR", "Error:", "error:", "IMPORT BLOCKED", "Import failed",
                                    "Export write failed", "Save failed", "knowledge import save failed",
                                    "Unknown action"}) {
        if (t.starts_with(prefix)) return context::first_line(t);
    }
    for (auto l : text::lines_of(t)) {
        l = trim(l);
        // 8 is the length of "refused:", so "refused: no such id" is reported as "Refused: no such
        // id".
        if (l.starts_with("refused:")) return context::first_line("Refused: " + std::string(trim(l.substr(8))));
    }
    return std::nullopt;
}

Result<std::string> checked(Result<std::string> result) { return refused_or(std::move(result)); }

SessionList read_list(std::string_view text) {
    SessionList list;
    list.text = std::string(text);
    bool started = false;
    for (auto raw : text::lines_of(text)) {
        if (!started) {
            // Everything up to and including the heading is skipped. Without a heading there are
            // no rows, but `list.text` still holds the full answer.
            started = utf8::trim(raw).starts_with("Sessions (");
            continue;
        }
        const std::string_view l = trim(raw);
        if (l.starts_with("... +")) {
            // "... +" is 5 bytes long, so "... +12 more" leaves "12 more" and `more` becomes 12.
            // With nothing after the plus, the line falls through and is dropped below for having
            // too few parts.
            auto w = words(l.substr(5));
            if (!w.empty()) {
                list.more = number(w.front()).value_or(0);
                continue;
            }
        }
        std::vector<std::string_view> parts;
        std::size_t pos = 0;
        while (true) {
            const std::size_t sep = l.find(" | ", pos);
            if (sep == std::string_view::npos) {
                parts.push_back(l.substr(pos));
                break;
            }
            parts.push_back(l.substr(pos, sep - pos));
            pos = sep + 3;
        }
        // The task is optional, the first three parts are not. "s-1 v3 | 12 calls | 900 tok | fix
        // a | b" gives id "s-1", version 3, 12 calls, 900 tokens and task "fix a | b".
        if (parts.size() < 3) continue;
        auto first = words(parts[0]);
        // This filter keeps other lines that happen to contain separators from becoming rows.
        if (first.size() < 2 || !id_word_ok(first[0]) || !first[1].starts_with('v')) continue;
        std::string_view version = first[1];
        while (version.starts_with('v')) version.remove_prefix(1);
        Json row = Json::object();
        row["id"] = std::string(first[0]);
        auto v = number(version);
        // A number that cannot be read becomes null, here and for calls and tokens, so the row
        // itself is kept.
        row["version"] = v ? Json(*v) : Json();
        auto calls = number_before(parts[1], "calls");
        row["calls"] = calls ? Json(*calls) : Json();
        auto tokens = number_before(parts[2], "tok");
        row["tokens"] = tokens ? Json(*tokens) : Json();
        std::string task;
        // A task may contain " | " itself, so the parts after the third are joined again with the
        // same separator.
        for (std::size_t i = 3; i < parts.size(); ++i) {
            if (i > 3) task += " | ";
            task += parts[i];
        }
        row["task"] = std::string(trim(task));
        list.rows.push_back(std::move(row));
    }
    return list;
}

std::vector<std::string> read_ledgers(std::string_view text) {
    std::vector<std::string> out;
    for (auto raw : text::lines_of(text)) {
        const std::string_view l = trim(raw);
        // "2. /p/a.json" splits at the first ". " into the number 2 and the path. Lines without a
        // leading number, or whose remainder does not start with "/", are ignored.
        const std::size_t dot = l.find(". ");
        if (dot == std::string_view::npos) continue;
        auto n = number(l.substr(0, dot));
        if (!n || *n > UINT32_MAX) continue;
        const std::string_view rest = l.substr(dot + 2);
        if (!rest.starts_with('/')) continue;
        out.emplace_back(trim(rest));
    }
    return out;
}

Json fields(std::string_view text) {
    Json out = Json::object();
    auto ls = text::lines_of(text);
    // Starts at 1 because the first line is not treated as a field, even if it contains a colon.
    for (std::size_t i = 1; i < ls.size(); ++i) {
        const std::string_view l = trim(ls[i]);
        // Only the first colon separates, so "path: /a:b" keeps the value "/a:b".
        const std::size_t colon = l.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key(trim(l.substr(0, colon)));
        // A key containing white space is rejected, which keeps a sentence with a colon in it from
        // turning into a field.
        if (key.empty() || std::any_of(key.begin(), key.end(), [](char c) { return text::is_ascii_space(c); }) ||
            out.contains(key))
            continue;
        out[key] = std::string(trim(l.substr(colon + 1)));
    }
    return out;
}

bool listed(const std::vector<std::string>& known, const std::vector<std::string>& picked) {
    if (known.empty() || picked.empty()) return false;
    std::set<std::string> seen;
    for (const auto& p : picked) {
        // Paths are compared as exact text, so another spelling of a known path does not match.
        // The failed insert into `seen` is what detects a repeat.
        if (std::find(known.begin(), known.end(), p) == known.end() || !seen.insert(p).second) return false;
    }
    return true;
}

bool import_path_ok(const fs::path& root, std::string_view path) {
    const fs::path given(path);
    if (!given.is_absolute()) return false;
    std::error_code ec;
    // Both sides are resolved, so links and ".." are judged by where they lead: a link inside the
    // root that points outside it fails. A path that does not exist fails as well.
    const fs::path real_root = fs::canonical(root, ec);
    if (ec) return false;
    const fs::path real = fs::canonical(given, ec);
    if (ec || !fs::is_regular_file(real, ec)) return false;
    auto r = real_root.begin();
    auto p = real.begin();
    // Compares whole path components, not text: with root "/w/app", the file "/w/app2/x.json" is
    // refused although the strings share a prefix.
    for (; r != real_root.end(); ++r, ++p)
        if (p == real.end() || *p != *r) return false;
    // The extension is that of the resolved file, not of the name that was given.
    const std::string ext = real.extension().string();
    return text::lower_ascii(ext) == ".json";
}

Result<SessionList> saved_sessions(bool& cli, const fs::path& cwd) {
    TRY(auto text, refused_or(call(cli, false, "ctx_session", Json{{"action", "list"}}, cwd)));
    return read_list(text);
}

Result<Json> session(std::string_view cwd, std::string_view action, const std::optional<std::string>& id,
                     const std::optional<std::string>& app) {
    if (!folder_ok(cwd)) return fail(std::string(kNoProject));
    // The end of this function treats whatever is left as "save", so a new action needs both an
    // entry here and its own branch above that end.
    if (action != "list" && action != "show" && action != "save" && action != "status" && action != "restore")
        return fail("unknown action " + utf8::shortened(action));
    const fs::path folder(cwd);
    // Handled before `context::route`, since this action uses the command line regardless of the
    // route.
    if (action == "restore") {
        if (!app || !context::session_ok(*app)) return fail("This session has no app session id.");
        // The app session id travels in the environment of an argument-vector
        // run, never inside a shell line.
        auto outcome = instance::run_argv_env(
            {"call", "ctx_session", "--project-root", std::string(cwd), "--json", R"({"action":"restore"})"}, folder,
            std::nullopt, instance::shell_limit(), {{"COR_VEX_SESSION_ID", *app}});
        TRY(auto text, checked(context::cli_reply(true, outcome)));
        Json j = answer(true, context::first_line(text));
        // Tested on the full reply, while the caller sees only its first line as `text`.
        j["cleared"] = utf8::trim(text).starts_with("Compaction cleared");
        return j;
    }
    // From here on `cli` may be updated by each call, so the answer is built after the last call
    // that uses it.
    bool cli = context::route();
    if (action == "status") {
        TRY(auto text, refused_or(call(cli, false, "ctx_session", Json{{"action", "status"}}, folder)));
        return answer(cli, std::move(text));
    }
    if (action == "list") {
        TRY(auto list, saved_sessions(cli, folder));
        Json j = answer(cli, std::move(list.text));
        j["rows"] = std::move(list.rows);
        j["more"] = list.more;
        return j;
    }
    if (action == "show") {
        TRY(auto list, saved_sessions(cli, folder));
        // A missing id becomes the empty string, which matches no row because `read_list` never
        // accepts an empty id.
        const std::string wanted = id.value_or("");
        const bool known = std::any_of(list.rows.begin(), list.rows.end(),
                                       [&](const Json& row) { return row["id"] == wanted; });
        if (!known) return fail("That session is not in this project's list.");
        // Loading goes by the command line whatever the route chose. A separate flag is used for
        // it, and the answer below names "cli" to match.
        bool load_cli = true;
        TRY(auto text, checked(call(load_cli, false, "ctx_session", Json{{"action", "load"}, {"session_id", wanted}},
                                    folder)));
        static constexpr std::string_view kLoaded = "Session loaded.";
        if (text.size() >= kLoaded.size() && text.starts_with(kLoaded)) {
            // `rest` views into `text`, so it is copied to a new string before `text` is replaced.
            std::string_view rest = std::string_view(text).substr(kLoaded.size());
            while (!rest.empty() && text::is_ascii_space(rest.front())) rest.remove_prefix(1);
            text = std::string(rest);
        }
        return answer(true, std::move(text));
    }
    TRY(auto text, checked(call(cli, true, "ctx_session", Json{{"action", "save"}}, folder)));
    return answer(cli, context::first_line(text));
}

Result<std::pair<std::string, std::vector<std::string>>> ledgers(bool& cli, const fs::path& cwd) {
    TRY(auto text, refused_or(call(cli, false, "ctx_handoff", Json{{"action", "list"}}, cwd)));
    // The paths are read out before `text` is moved into the pair, and they are strings of their
    // own, so the move does not affect them.
    auto paths = read_ledgers(text);
    return std::make_pair(std::move(text), std::move(paths));
}

Result<Json> handoff(std::string_view cwd, std::string_view action, std::string_view path,
                     const std::vector<std::string>& paths) {
    if (!folder_ok(cwd)) return fail(std::string(kNoProject));
    static constexpr std::string_view kActions[] = {"list", "show", "pull", "export", "merge", "create", "import"};
    if (std::find(std::begin(kActions), std::end(kActions), action) == std::end(kActions))
        return fail("unknown action " + utf8::shortened(action));
    // Refused before any call to the companion, so a wrong count costs no list request.
    if (action == "merge" && (paths.size() < 2 || paths.size() > 8)) return fail("Pick two to eight packages to merge.");
    const fs::path folder(cwd);
    // Checked before the way to the companion is chosen, which may start its
    // service: a path the person mistyped reaches nothing.
    if (action == "import" && !import_path_ok(folder, path)) return fail("Pick a .json bundle inside this project.");
    bool cli = context::route();
    if (action == "list") {
        TRY(auto list, ledgers(cli, folder));
        Json j = answer(cli, std::move(list.first));
        j["ledgers"] = std::move(list.second);
        return j;
    }
    Json args = Json::object();
    // Only "show" clears this flag; the other actions that reach the call below are sent as
    // writes.
    bool write = true;
    if (action == "show" || action == "pull" || action == "export") {
        TRY(auto list, ledgers(cli, folder));
        // Listed paths start with "/", so an empty path from the caller is refused here too.
        if (!listed(list.second, {std::string(path)})) return fail("That package is not in Corvex's list.");
        args["action"] = std::string(action);
        if (action == "export") {
            args["ledger"] = std::string(path);
            args["write"] = true;
            args["format"] = "summary";
        } else {
            args["path"] = std::string(path);
        }
        write = action != "show";
    } else if (action == "merge") {
        TRY(auto list, ledgers(cli, folder));
        // Picking one package twice also ends here, because `listed` rejects repeats.
        if (!listed(list.second, paths)) return fail("A package is not in Corvex's list.");
        args["action"] = "merge";
        args["ledgers"] = paths;
    } else if (action == "create") {
        args["action"] = "create";
    } else {
        // Only "import" can reach this branch: `kActions` has excluded unknown names, and the path
        // was checked above.
        args["action"] = "import";
        args["path"] = std::string(path);
    }
    TRY(auto text, checked(call(cli, write, "ctx_handoff", args, folder)));
    // The text is copied, not moved, because `fields` still reads it on the next line.
    Json j = answer(cli, text);
    j["fields"] = fields(text);
    return j;
}

}  // namespace corvex::cv_session
