/*
 * Turns a file-editing hook into a question for the front end, and the reply into a hook decision.
 * `handle` admits a request against a shared count of waiting checks and moves it to a detached
 * thread, which runs `check` and responds. `check` gathers the edited paths, gives each a
 * repository-wide key, asks, and passes the reply to `decision_json`. Input it cannot use ends in
 * a default `Answer`, the 204 that lets the edit go on.
 */
#include "overlap/overlap.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_parse.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace corvex::overlap {
namespace {

namespace fs = std::filesystem;

// Checks admitted by `handle` and not yet finished. Each way out of `handle` and its thread has to
// lower it exactly once, or slots leak until no check is admitted.
std::atomic<std::size_t> g_waiting{0};

// Used by `check` when the asker is empty. The message does not contain "in time", so it counts as
// a plain failure and gives a 204, not an "ask".
Result<Json> overlap_stand_in(const command::Host*, const std::string&, Json, std::chrono::nanoseconds) {
    return fail("The Orchestrator cannot ask the front end in this build.");
}

// Only the part after the last "__" is compared, so a prefixed name such as "mcp__ctx__ctx_edit"
// matches as "ctx_edit". The comparison is exact, case included.
bool overlap_edit_tool(std::string_view name) {
    const std::size_t cut = name.rfind("__");
    const std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 2);
    for (const char* tool : {"Edit", "Write", "ctx_edit", "MultiEdit", "ctx_patch", "ctx_write", "NotebookEdit"})
        if (last == tool) return true;
    return false;
}

// The keys are tried in order and the first non-empty string wins. `check` also calls this on the
// elements of `ops`, which may be of any JSON type, hence the object test.
std::optional<std::string> overlap_path_of(const Json& input) {
    if (!input.is_object()) return std::nullopt;
    for (const char* key : {"file_path", "path", "notebook_path"}) {
        auto it = input.find(key);
        if (it != input.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
    }
    return std::nullopt;
}

// Works on the text alone, without touching the disk, so it also serves paths of another machine.
// With cwd "/home/a/" and path "./src/x.c" it gives "/home/a/src/x.c".
std::string overlap_whole(const std::string& cwd, const std::string& path) {
    if (path.starts_with("/")) return path;
    std::string base = cwd;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string_view rest = path;
    while (rest.starts_with("./")) rest.remove_prefix(2);
    return base + "/" + std::string(rest);
}

std::optional<std::string> overlap_gitdir_line(const fs::path& file) {
    std::error_code ec;
    // A `.git` file is tiny, so anything above 1 MiB is refused before it is read into memory.
    if (fs::file_size(file, ec) > (1u << 20) || ec) return std::nullopt;
    FILE* f = std::fopen(file.c_str(), "rb");
    if (!f) return std::nullopt;
    std::string text;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    std::fclose(f);
    std::size_t pos = 0;
    while (pos <= text.size()) {
        std::size_t nl = text.find('\n', pos);
        // A last line without a newline runs to the end of the text; `pos` then becomes size + 1,
        // which ends the loop.
        if (nl == std::string::npos) nl = text.size();
        std::string line = text.substr(pos, nl - pos);
        if (line.ends_with('\r')) line.pop_back();
        if (line.starts_with("gitdir:")) return std::string(text::trim_ascii(std::string_view(line).substr(7)));
        pos = nl + 1;
    }
    return std::nullopt;
}

}  // namespace

// Walks up from the file's folder to the nearest `.git` and joins the common git folder to the
// path below the worktree. A file of another machine keeps its path, since this disk says nothing
// about it.
std::string file_key(const std::string& path, bool local) {
    if (!local) return path;
    const fs::path p(path);
    if (!p.has_parent_path()) return path;
    std::optional<fs::path> repo;
    fs::path root;
    std::error_code ec;
    for (fs::path folder = p.parent_path();; folder = folder.parent_path()) {
        const fs::path dot = folder / ".git";
        if (fs::is_directory(dot, ec)) {
            // Resolving symbolic links gives a repository reached by two routes one key; if that
            // fails, the unresolved path serves.
            fs::path real = fs::canonical(dot, ec);
            repo = ec ? dot : real;
            root = folder;
            break;
        }
        if (fs::is_regular_file(dot, ec)) {
            auto line = overlap_gitdir_line(dot);
            if (!line) return path;
            // A relative `gitdir:` is taken from the folder that holds the `.git` file, not from
            // the process's working directory.
            fs::path gitdir = fs::path(*line).is_absolute() ? fs::path(*line) : folder / *line;
            fs::path real = fs::canonical(gitdir, ec);
            if (!ec) gitdir = real;
            // A linked worktree points to "/r/.git/worktrees/w", which is cut back to "/r/.git",
            // the folder it shares with the main checkout. Other targets, such as a submodule's
            // "/r/.git/modules/m", stay whole.
            repo = gitdir.parent_path().filename() == "worktrees" ? gitdir.parent_path().parent_path() : gitdir;
            root = folder;
            break;
        }
        // Stops at the top: the parent of "/" is "/" itself, and a relative path runs out of
        // parents.
        if (!folder.has_parent_path() || folder.parent_path() == folder) return path;
    }
    const std::string prefix = root.string();
    if (!path.starts_with(prefix)) return path;
    // The slash after the root stays in the key: "/r/src/a.c" under root "/r" becomes
    // "/r/.git::/src/a.c", and the same file in a linked worktree "/w" gets the same key.
    return repo->string() + "::" + path.substr(prefix.size());
}

// An empty optional means that time ran out, while a JSON null is an answer that is not an object
// and so gives no decision.
std::optional<Json> decision_json(const std::optional<Json>& answer) {
    std::string decision;
    std::string reason;
    if (answer) {
        if (!answer->is_object()) return std::nullopt;
        auto d = answer->find("decision");
        if (d == answer->end() || !d->is_string() || d->get<std::string>() != "deny") return std::nullopt;
        decision = "deny";
        auto r = answer->find("reason");
        reason = r != answer->end() && r->is_string() ? r->get<std::string>() : "Another session is changing this file.";
    } else {
        decision = "ask";
        reason = "Corvex: another session changed this file lately and nobody answered the card yet.";
    }
    Json inner = Json::object();
    inner["hookEventName"] = "PreToolUse";
    inner["permissionDecision"] = decision;
    inner["permissionDecisionReason"] = reason;
    Json out = Json::object();
    out["hookSpecificOutput"] = std::move(inner);
    return out;
}

Answer check(const command::Host* app, Request& request, bool from_host, const Asker& asker) {
    const std::string session = request.ws_session().value_or("");
    auto body = request.body(kBodyLimit);
    if (!body) return {};
    // Bad UTF-8 is replaced first, so that a stray byte does not make the whole hook unparseable.
    auto hook = parse_json(utf8::lossy(*body));
    if (!hook || !hook->is_object()) return {};
    auto tool = hook->find("tool_name");
    if (tool == hook->end() || !tool->is_string()) return {};
    std::string cwd;
    if (auto c = hook->find("cwd"); c != hook->end() && c->is_string()) cwd = c->get<std::string>();
    auto input = hook->find("tool_input");
    if (input == hook->end()) return {};
    std::vector<std::string> paths;
    if (overlap_edit_tool(tool->get<std::string>())) {
        std::vector<std::string> found;
        if (auto p = overlap_path_of(*input)) found.push_back(*p);
        if (input->is_object()) {
            auto ops = input->find("ops");
            if (ops != input->end() && ops->is_array())
                for (const auto& op : *ops)
                    if (auto p = overlap_path_of(op)) found.push_back(*p);
        }
        // Duplicates are dropped after the paths are made whole, so "a.c" and "./a.c" in one call
        // are asked about once.
        for (const auto& p : found) {
            std::string whole = overlap_whole(cwd, p);
            if (std::find(paths.begin(), paths.end(), whole) == paths.end()) paths.push_back(std::move(whole));
        }
    }
    // Tools that do not edit files leave here too, as `paths` is filled for edit tools only.
    if (session.empty() || paths.empty()) return {};

    Json question = Json::object();
    question["ws_session"] = session;
    auto agent = hook->find("session_id");
    question["agent_session_id"] = agent != hook->end() ? *agent : Json(nullptr);
    question["tool"] = tool->get<std::string>();
    Json files = Json::array();
    for (const auto& p : paths) {
        Json f = Json::object();
        f["file"] = file_key(p, !from_host);
        f["path"] = p;
        files.push_back(std::move(f));
    }
    question["files"] = std::move(files);

    auto asked = (asker ? asker : Asker(overlap_stand_in))(app, "overlap-check", std::move(question), kAskLimit);
    // Stays empty for an answer that denies nothing and for a failed question. A timeout is told
    // from other failures by the words "in time" in the error message, so that wording must stay
    // in step with the asker's.
    std::optional<Json> decision;
    if (asked)
        decision = decision_json(*asked);
    else if (asked.error().message.find("in time") != std::string::npos)
        decision = decision_json(std::nullopt);
    if (!decision) return {};
    // The reason may hold text from the front end; the replace handler keeps `dump` from throwing
    // on invalid UTF-8.
    return Answer{200, decision->dump(-1, ' ', false, Json::error_handler_t::replace)};
}

void handle(const command::Host* app, std::unique_ptr<Request> request, bool from_host, Asker asker) {
    // `fetch_add` returns the count before this request, so values 0 to 63 are admitted and the
    // 65th gives its slot back. Adding before testing keeps two callers from both taking the last
    // slot.
    if (g_waiting.fetch_add(1) >= kMaxWaiting) {
        g_waiting.fetch_sub(1);
        std::fputs("overlap-check: too many checks wait for the front end; the edit goes on\n", stderr);
        request->respond(Answer{});
        return;
    }
    // Shared because the thread's closure and the catch block below both need it: if the thread
    // does not start, the request must still be here to be answered.
    std::shared_ptr<Request> shared(std::move(request));
    try {
        // The thread is detached and holds `app` as a plain pointer, so the host has to outlive
        // the checks under way.
        std::thread([app, shared, from_host, asker = std::move(asker)] {
            ::pthread_setname_np(::pthread_self(), "overlap-check");
            Answer answer;
            try {
                answer = check(app, *shared, from_host, asker);
            } catch (const std::exception&) {
                // An exception that left the thread function would end the whole process.
                answer = Answer{};
            }
            // The slot is freed before the answer is sent, so a slow send does not count as
            // waiting.
            g_waiting.fetch_sub(1);
            shared->respond(answer);
        }).detach();
    } catch (const std::exception&) {
        g_waiting.fetch_sub(1);
        std::fputs("overlap-check thread did not start\n", stderr);
        shared->respond(Answer{});
    }
}

}  // namespace corvex::overlap
