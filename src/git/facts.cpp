/*
 * Answers questions about a repository by running git queries and parsing their text: its remotes
 * and their forge kinds, its default branch, its top folder, and whether a remote responds.
 * `remote_pairs` feeds the functions that list or choose remote URLs, and `toplevel` turns a
 * folder inside the repository into its root. A failed query mostly shows up as an empty optional,
 * list or string; `root_of` turns it into an error for the user. The one state kept between calls
 * is the table of probe answers, guarded by `seen_lock`.
 */
#include "git/facts.hpp"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "forges/pr_forges.hpp"
#include "git/runner.hpp"
#include "platform/off_main.hpp"
#include "platform/shellenv.hpp"

namespace corvex::git {

namespace {

using Clock = std::chrono::steady_clock;

// Bounds the whole `ls-remote` run and also serves as the ssh connection timeout.
constexpr std::chrono::seconds kProbeLimit{4};
constexpr std::chrono::seconds kSeenFor{300};

// The first `n` white-space-separated fields of `line`.
std::vector<std::string_view> words(std::string_view line, size_t n) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (out.size() < n) {
        while (i < line.size() && text::is_ascii_space(line[i])) ++i;
        // A short line gives fewer than `n` fields, so callers must check the count.
        if (i >= line.size()) break;
        size_t start = i;
        while (i < line.size() && !text::is_ascii_space(line[i])) ++i;
        out.push_back(line.substr(start, i - start));
    }
    return out;
}

// (name, url) of every `git remote -v` line with both, or none when git fails.
std::optional<std::vector<std::pair<std::string, std::string>>> remote_pairs(const fs::path& folder) {
    auto out = git(folder, {"remote", "-v"});
    if (!out) return std::nullopt;
    const std::string text = utf8::lossy(*out);
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto line : text::lines(text)) {
        // A line reads name, URL, then "(fetch)" or "(push)"; the third field is cut off. A remote
        // normally appears twice, so callers that want unique names must drop repeats.
        auto w = words(line, 2);
        if (w.size() == 2) pairs.emplace_back(std::string(w[0]), std::string(w[1]));
    }
    return pairs;
}

struct Seen {
    bool answer = false;
    // Taken from the steady clock, so changing the system time does not alter an answer's age.
    Clock::time_point at;
};

// Hold this lock for every use of `seen()`. Both are function-local statics, so they are created
// on first use, whatever the start-up order.
std::mutex& seen_lock() {
    static std::mutex m;
    return m;
}
std::map<std::string, Seen>& seen() {
    static std::map<std::string, Seen> table;
    return table;
}

}  // namespace

bool is_folder(const fs::path& folder) {
    // With an error code, a folder that cannot be examined gives false instead of an exception.
    std::error_code ec;
    return !folder.empty() && fs::is_directory(folder, ec);
}

// Strips the scheme, then the user part, then everything from the first ":" or "/":
// "git@Host:team/app" becomes "Host:team/app", then "host".
std::string host_of(std::string_view url) {
    if (auto sep = url.find("://"); sep != std::string_view::npos) url.remove_prefix(sep + 3);
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    url = url.substr(0, url.find_first_of(":/"));
    return utf8::lower(url);
}

std::string remote_kind(std::string_view url) {
    const std::string host = host_of(url);
    // The host name is tested before the URL's shape, so a self-hosted server with "gitlab" in its
    // name counts as GitLab without being parsed.
    if (host.find("github") != std::string::npos) return "github";
    if (host.find("gitlab") != std::string::npos) return "gitlab";
    auto forge = pr_forges::parse(url);
    if (!forge) return "other";
    if (std::holds_alternative<pr_forges::BitbucketCloud>(forge->value) ||
        std::holds_alternative<pr_forges::BitbucketServer>(forge->value))
        return "bitbucket";
    if (std::holds_alternative<pr_forges::AzureDevOps>(forge->value)) return "azure";
    // Reached when the URL parsed as a forge but as none of the kinds above.
    return "gitea";
}

Json remotes(const fs::path& folder) {
    Json list = Json::array();
    auto pairs = remote_pairs(folder);
    if (!pairs) return list;
    for (const auto& [name, url] : *pairs) {
        bool known = false;
        // Skips the push line of a name already listed, so the first URL is kept.
        for (const auto& r : list) known = known || r["name"] == name;
        if (known) continue;
        Json record = Json::object();
        record["name"] = name;
        // Only the masked URL leaves in the record; host and kind are worked out from the raw one.
        record["url"] = mask(url);
        record["host"] = host_of(url);
        record["kind"] = remote_kind(url);
        list.push_back(std::move(record));
    }
    return list;
}

// None means the folder has no repository top; a failing remote query gives an empty list instead.
// Fetch and push URLs are both included, so repeats are normal.
std::optional<std::vector<std::string>> remote_urls(const fs::path& folder) {
    auto top = toplevel(folder);
    if (!top) return std::nullopt;
    std::vector<std::string> urls;
    for (auto& [name, url] : remote_pairs(*top).value_or(std::vector<std::pair<std::string, std::string>>{}))
        urls.push_back(std::move(url));
    return urls;
}

// "origin" wins wherever it stands in the list, provided it is of the wanted kind; otherwise the
// first match is used. The URL comes back unmasked, unlike in `remotes`.
std::optional<std::string> remote_url_of(const fs::path& folder, std::string_view kind) {
    auto pairs = remote_pairs(folder);
    if (!pairs) return std::nullopt;
    std::optional<std::string> first;
    for (const auto& [name, url] : *pairs) {
        if (remote_kind(url) != kind) continue;
        if (name == "origin") return url;
        if (!first) first = url;
    }
    return first;
}

std::optional<std::string> first_url(std::string_view text) {
    const std::string decoded = utf8::lossy(text);
    std::string_view rest = decoded;
    while (!rest.empty()) {
        size_t i = 0;
        while (i < rest.size()) {
            size_t next = i;
            auto c = utf8::next(rest, next);
            if (!c || !utf8::is_space(*c)) break;
            i = next;
        }
        rest.remove_prefix(i);
        size_t end = 0;
        while (end < rest.size()) {
            size_t next = end;
            auto c = utf8::next(rest, next);
            if (!c || utf8::is_space(*c)) break;
            end = next;
        }
        std::string_view field = rest.substr(0, end);
        rest.remove_prefix(end);
        if (field.starts_with("https://") || field.starts_with("http://")) {
            // Drops punctuation of the surrounding sentence: a link ending in "/pull/7)." ends in
            // "/pull/7".
            while (!field.empty() && (field.back() == ')' || field.back() == ',' || field.back() == '.'))
                field.remove_suffix(1);
            // Copied because `field` points into `decoded`, which ends with this call.
            return std::string(field);
        }
    }
    return std::nullopt;
}

// Expects `list` in the shape `remotes` returns and uses "origin", or else the first entry.
std::optional<std::string> default_branch(const fs::path& folder, const Json& list) {
    if (!list.is_array() || list.empty()) return std::nullopt;
    const Json* chosen = &list.front();
    for (const auto& r : list) {
        if (r.is_object() && r.value("name", Json()) == "origin") {
            chosen = &r;
            break;
        }
    }
    if (!chosen->is_object() || !chosen->contains("name") || !(*chosen)["name"].is_string()) return std::nullopt;
    const std::string name = (*chosen)["name"].get<std::string>();
    // The name becomes part of a ref handed to git, so it must pass the name rules first.
    if (!name_ok(name)) return std::nullopt;
    const std::string prefix = "refs/remotes/" + name + "/";
    auto verify = [&](const std::string& ref) { return git_line(folder, {"rev-parse", "-q", "--verify", ref}).has_value(); };
    if (auto head = git_line(folder, {"symbolic-ref", "-q", prefix + "HEAD"})) {
        // The remote's HEAD can point to a branch that no longer exists here, so the target is
        // verified before its prefix is cut: "refs/remotes/origin/dev" gives "dev".
        if (verify(*head) && head->starts_with(prefix) && head->size() > prefix.size())
            return head->substr(prefix.size());
    }
    // The remote's HEAD may not be recorded locally; "main" is then tried before "master".
    if (verify(prefix + "main")) return "main";
    if (verify(prefix + "master")) return "master";
    return std::nullopt;
}

std::optional<std::string> glab_project_path(std::string_view url) {
    const bool has_scheme = url.find("://") != std::string_view::npos;
    if (has_scheme) url.remove_prefix(url.find("://") + 3);
    if (auto at = url.rfind('@'); at != std::string_view::npos) url.remove_prefix(at + 1);
    // With a scheme the path starts at the first slash, so a port's colon is not mistaken for it.
    // Without one it starts at the colon: "git@host:team/app.git" gives "team/app".
    const auto cut = url.find(has_scheme ? '/' : ':');
    if (cut == std::string_view::npos) return std::nullopt;
    std::string_view path = url.substr(cut + 1);
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    if (path.ends_with(".git")) path.remove_suffix(4);
    // At least a group and a project are needed, with no empty part between them.
    if (path.find('/') == std::string_view::npos || path.find("//") != std::string_view::npos) return std::nullopt;
    for (char c : path) {
        if (!(text::is_ascii_alnum(c) || c == '-' || c == '_' || c == '.' || c == '/')) return std::nullopt;
    }
    return std::string(path);
}

std::string glab_repo_flag(const fs::path& folder) {
    const Json list = remotes(folder);
    const Json* chosen = nullptr;
    for (const auto& r : list) {
        if (r["kind"] == "gitlab" && r["name"] == "origin") {
            chosen = &r;
            break;
        }
    }
    if (!chosen) {
        for (const auto& r : list) {
            if (r["kind"] == "gitlab") {
                chosen = &r;
                break;
            }
        }
    }
    if (!chosen || !(*chosen)["url"].is_string()) return {};
    auto path = glab_project_path((*chosen)["url"].get<std::string>());
    // The leading space lets callers append the flag straight to a command; without a usable
    // GitLab remote the result is empty and adds nothing.
    return path ? " -R " + sq(*path) : std::string();
}

bool remote_answers(const fs::path& folder) {
    auto top = toplevel(folder);
    if (!top) return false;
    {
        // The lock covers only the lookup, not the probe, so a slow remote does not hold up other
        // callers. Two threads may therefore probe the same repository at once, and the later
        // answer is stored.
        std::lock_guard lock(seen_lock());
        if (auto it = seen().find(*top); it != seen().end() && Clock::now() - it->second.at < kSeenFor)
            return it->second.answer;
    }
    std::string chosen;
    if (auto out = git(*top, {"remote"})) {
        const std::string text = utf8::lossy(*out);
        for (auto line : text::lines(text)) {
            if (line == "origin") {
                chosen = "origin";
                break;
            }
            if (chosen.empty() && !line.empty()) chosen = std::string(line);
        }
    }
    // Having no remote is not stored, so one added later is probed on the next call.
    if (chosen.empty()) return false;

    const auto env = shellenv::login_env();
    auto cmd = git_cmd_in(*top, env.get());
    no_prompts(cmd, *top, env.get());
    // A connection timeout already present in the ssh command is kept.
    if (auto ssh = batch_ssh_command(*top, env.get()); ssh && ssh->find("ConnectTimeout") == std::string::npos)
        cmd.set_env("GIT_SSH_COMMAND", *ssh + " -o ConnectTimeout=" + std::to_string(kProbeLimit.count()));
    cmd.args = {"ls-remote", "-q", chosen, "HEAD"};
    auto ran = off_main::output_within(std::move(cmd), kProbeLimit);
    // A timeout or failed start counts as no answer and is stored like any other, so a remote that
    // recovers may be reported as silent for up to five minutes.
    const bool answer = ran && ran->status.success();

    std::lock_guard lock(seen_lock());
    seen()[*top] = Seen{answer, Clock::now()};
    return answer;
}

// Cuts `prefix` off the end of `folder` while keeping the caller's spelling. For "C:\Repo\src\lib"
// and "src/lib/", the lengths 15 and 7 put the separator at 15 - 7 - 1 = 7, and the first 7
// characters, "C:\Repo", are returned.
std::optional<std::string> top_in_spelling(std::string_view folder, std::string_view prefix, bool fold) {
    std::string_view f = folder;
    while (!f.empty() && (f.back() == '/' || f.back() == '\\')) f.remove_suffix(1);
    std::string_view p = prefix;
    while (!p.empty() && p.back() == '/') p.remove_suffix(1);
    // An empty prefix means the folder is itself the top.
    if (p.empty()) return std::string(f);
    std::string d(f);
    std::string pp(p);
    for (char& c : d) {
        if (c == '\\') c = '/';
    }
    if (fold) {
        // ASCII lowering and the slash change keep the length, so positions found in `d` also fit
        // `f`.
        d = text::lower_ascii(d);
        pp = text::lower_ascii(pp);
    }
    if (!d.ends_with(pp) || d.size() <= pp.size()) return std::nullopt;
    const size_t slash = d.size() - pp.size() - 1;
    // The match must begin at a separator: "/repo/mysrc" does not end in the folder "src". A
    // separator at 0 would leave an empty top.
    if (d[slash] != '/' || slash == 0) return std::nullopt;
    return std::string(f.substr(0, slash));
}

std::optional<std::string> worktree_top(const fs::path& folder) {
    if (!is_folder(folder)) return std::nullopt;
    auto out = git(folder, {"rev-parse", "--show-prefix"});
    if (!out) return std::nullopt;
    std::string prefix = utf8::lossy(*out);
    while (!prefix.empty() && (prefix.back() == '\n' || prefix.back() == '\r')) prefix.pop_back();
    return top_in_spelling(folder.string(), prefix, false);
}

// Gives the path as git spells it, which can differ from the caller's where links are involved;
// `worktree_top` keeps the caller's form.
std::optional<std::string> toplevel(const fs::path& folder) {
    if (!is_folder(folder)) return std::nullopt;
    auto top = git_line(folder, {"rev-parse", "--show-toplevel"});
    if (!top || top->empty()) return std::nullopt;
    return std::move(*top);
}

Result<std::string> root_of(const fs::path& folder) {
    if (auto top = toplevel(folder)) return std::move(*top);
    return fail("This folder is not a git repository.");
}

bool name_ok(std::string_view name) {
    if (name.empty() || name.size() > 249) return false;
    // A leading "-" would read as an option and a leading "+" as a forced refspec; ".." below
    // would read as a range.
    if (name.front() == '+' || name.front() == '-') return false;
    if (name.find("..") != std::string_view::npos) return false;
    for (char c : name) {
        if (!(text::is_ascii_alnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == '@'))
            return false;
    }
    return true;
}

}  // namespace corvex::git
