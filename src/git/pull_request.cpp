/*
 * Opens and looks up the request of the checked-out branch by one of three routes chosen on
 * `kind`: `gh`, `glab` or the REST forges. `pr_create` cleans the title and body and checks the
 * base name before it takes a route; `opened` then runs a client's line and picks the address out
 * of what it printed. `pr_status` answers null for a failure instead of explaining it, and
 * otherwise gives both clients' fields the same names.
 */
#include "git/pull_request.hpp"

#include <nlohmann/json.hpp>

#include "base/utf8.hpp"
#include "forges/pr_rest.hpp"
#include "companion/cloud_doc.hpp"
#include "git/facts.hpp"
#include "git/runner.hpp"
#include "platform/off_main.hpp"
#include "platform/shellenv.hpp"

namespace corvex::git {

namespace {

constexpr size_t kOutputLines = 6;
constexpr std::chrono::seconds kHelpLimit{15};
constexpr std::string_view kNoForge =
    "Pull requests need a GitHub, GitLab, Bitbucket, Azure DevOps, Gitea or Forgejo remote.";
// The option of newer glab versions that reads the description from a file.
constexpr std::string_view kGlabDescriptionFile = "--description-file";

// `text` with the control characters for which `drop` answers true removed.
template <class Drop>
std::string without(std::string_view input, Drop drop) {
    // The offsets from `next` belong to this lossy copy, so the kept pieces must be taken from it
    // and not from `input`.
    const std::string text = utf8::lossy(input);
    std::string kept;
    for (size_t pos = 0; pos < text.size();) {
        const size_t start = pos;
        auto c = utf8::next(text, pos);
        if (!c) break;
        if (!drop(*c)) kept.append(text, start, pos - start);
    }
    return kept;
}

std::string first_chars(std::string_view text, size_t n) {
    size_t pos = 0;
    // Steps by whole characters, so the cut does not split one: 2 characters of "aéb" are the 3
    // bytes of "aé".
    for (size_t count = 0; count < n && pos < text.size(); ++count) utf8::next(text, pos);
    return std::string(text.substr(0, pos));
}

bool rest_kind(std::string_view kind) { return kind == "azure" || kind == "gitea" || kind == "bitbucket"; }

// Whether this glab reads a description from a file.
bool glab_takes_file(const std::filesystem::path& top) {
    auto cmd = shellenv::command("glab mr create --help");
    cmd.cwd = top;
    auto ran = off_main::output_within(std::move(cmd), kHelpLimit);
    // A run that cannot start or outlasts the limit answers false, which sends the caller to the
    // inline form. The exit status is not looked at, and both streams are searched, so the help
    // text counts wherever it is printed.
    if (!ran) return false;
    return ran->out.find(kGlabDescriptionFile) != std::string::npos ||
           ran->err.find(kGlabDescriptionFile) != std::string::npos;
}

// `TRY` passes on the error of a failed line, so a record exists only for a line that succeeded; a
// missing address does not turn that into an error.
Result<Json> opened(const std::filesystem::path& top, const std::string& line) {
    TRY(auto out, write(top, line));
    Json record = Json::object();
    auto url = first_url(out);
    record["url"] = url ? Json(*url) : Json(nullptr);
    record["output"] = tail(out, kOutputLines);
    return record;
}

}  // namespace

std::string clean_title(std::string_view title) {
    const std::string kept = without(title, [](char32_t c) { return utf8::is_control(c); });
    // Trimming before the cut keeps outer blanks from using up the 250 characters. A line feed is
    // removed rather than replaced by a space: "Fix\nbug" becomes "Fixbug".
    return first_chars(utf8::trim(kept), kMaxTitle);
}

std::string clean_body(std::string_view body) {
    // Carriage returns go too, so "a\r\nb" becomes "a\nb". Unlike the title, the body is not
    // trimmed.
    const std::string kept = without(body, [](char32_t c) { return utf8::is_control(c) && c != '\t' && c != '\n'; });
    return first_chars(kept, kMaxBody);
}

Result<Json> pr_create(const std::filesystem::path& cwd, std::string_view kind, std::string_view title_in,
                       std::string_view body_in, const std::optional<std::string>& base_in, bool draft) {
    auto top_name = toplevel(cwd);
    if (!top_name) return fail("This folder is not a git repository.");
    const std::filesystem::path top = *top_name;
    const std::string title = clean_title(title_in);
    if (title.empty()) return fail("Give the request a title.");
    const std::string body = clean_body(body_in);
    std::optional<std::string> base;
    // A base of nothing but blanks counts as none: `gh` and `glab` then choose for themselves, and
    // the REST route falls back to `default_branch`. A given name must pass `name_ok`, because it
    // goes unquoted into the line.
    if (base_in) {
        std::string trimmed_base(utf8::trim(*base_in));
        if (!trimmed_base.empty()) {
            if (!name_ok(trimmed_base)) return fail("That base branch name cannot be used.");
            base = std::move(trimmed_base);
        }
    }

    if (kind == "github") {
        if (!has_tool("gh")) return fail("GitHub CLI (gh) is not installed.");
        // The body travels in a file: the whole line is one argument of the
        // shell, and the system caps one argument at 128 KiB.
        TRY(auto file, TextFile::create(body));
        std::string line = "gh pr create --title " + sq(title) + " --body-file " + sq(file.path().string());
        if (base) line += " --base " + *base;
        if (draft) line += " --draft";
        return opened(top, line);
    }
    if (kind == "gitlab") {
        if (!has_tool("glab")) return fail("GitLab CLI (glab) is not installed.");
        // Declared outside the branch below so that the file outlives it; otherwise it would be
        // unlinked before glab could open it.
        std::optional<TextFile> file;
        std::string description;
        if (glab_takes_file(top)) {
            TRY(auto made, TextFile::create(body));
            file.emplace(std::move(made));
            description = " " + std::string(kGlabDescriptionFile) + " " + sq(file->path().string());
        } else if (sq(body).size() <= kMaxInlineBody) {
            // The limit was tested on the quoted form, because quoting can make the text longer.
            description = " --description " + sq(body);
        } else {
            return fail("This glab cannot take so long a description. Update glab (newer versions read it from a file) and try again.");
        }
        // `--yes` skips glab's confirmation question.
        std::string line = "glab mr create" + glab_repo_flag(top) + " --yes --title " + sq(title) + description;
        if (base) line += " --target-branch " + *base;
        if (draft) line += " --draft";
        return opened(top, line);
    }
    if (!rest_kind(kind)) return fail(std::string(kNoForge));

    auto url = remote_url_of(top, kind);
    if (!url) return fail("No Bitbucket, Azure DevOps, Gitea or Forgejo remote was found.");
    auto branch = git_line(top, {"symbolic-ref", "--short", "HEAD"});
    if (!branch) return fail("Check out a branch to open a pull request.");
    if (!name_ok(*branch)) return fail("This branch name cannot be used for a pull request.");
    // May still leave no base, which is then handed to `create` as it is.
    if (!base) base = default_branch(top, remotes(top));
    return pr_forges::create(top, *url, *branch, base, title, body, draft);
}

Json pr_status(const std::filesystem::path& cwd, std::string_view kind) {
    auto top_name = toplevel(cwd);
    if (!top_name) return nullptr;
    const std::filesystem::path top = *top_name;
    std::string line;
    bool github = false;
    if (kind == "github") {
        if (!has_tool("gh")) return nullptr;
        line = "gh pr view --json url,number,state,title,isDraft";
        github = true;
    } else if (kind == "gitlab") {
        if (!has_tool("glab")) return nullptr;
        line = "glab mr view" + glab_repo_flag(top) + " --output json";
    } else if (rest_kind(kind)) {
        auto url = remote_url_of(top, kind);
        if (!url) return nullptr;
        auto branch = git_line(top, {"symbolic-ref", "--short", "HEAD"});
        if (!branch || !name_ok(*branch)) return nullptr;
        return pr_forges::status(top, *url, *branch);
    } else {
        return nullptr;
    }
    auto ran = run_write(top, line);
    // A client that exits with failure, as `gh` does when the branch has no request, answers null
    // like one that could not run.
    if (!ran || !ran->ok) return nullptr;
    auto doc = cloud::json_doc(ran->text);
    if (!doc) return nullptr;
    // Each pair is the key of the answer and the client's own field. GitLab's `iid` is the number
    // within the project, the one seen in its addresses, while its `id` counts across the whole
    // server.
    const std::pair<const char*, const char*> keys[] = {
        {"url", github ? "url" : "web_url"},     {"number", github ? "number" : "iid"},
        {"state", "state"},                      {"title", "title"},
        {"draft", github ? "isDraft" : "draft"},
    };
    Json record = Json::object();
    for (const auto& [key, from] : keys) {
        auto it = doc->find(from);
        // A missing field becomes null, so the record has the same keys for both clients. Moving
        // out of `doc` is fine because each source field is read once.
        record[key] = it != doc->end() ? std::move(*it) : Json(nullptr);
    }
    return record;
}

}  // namespace corvex::git
