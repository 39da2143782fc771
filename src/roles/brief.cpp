/*
 * Builds the text a session starts with from its role, the repository it works in and an optional
 * shared task, and gathers those repository facts. Repo::of asks git about a local folder; for a
 * folder on another machine, the output of probe_script goes to from_probe. brief_on first puts
 * the parts together and then rewrites the whole text: solo_brief cuts hand-overs,
 * orchestrator_wording changes how the person in charge is named, and folder_wording takes out git
 * terms where there is no repository. These steps depend on exact wording, so a reworded role text
 * can slip past them.
 */
#include "roles/brief.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/utf8.hpp"
#include "git/base_ref.hpp"
#include "git/facts.hpp"
#include "platform/platform.hpp"
#include "remote/build_host.hpp"
#include "roles/builtin.hpp"

namespace corvex::roles {

namespace {

// Matched with its capital letter: shared_task's own "hand-over:" is in lower case, so solo_brief
// leaves it in.
constexpr std::string_view kHandOver = "Hand-over:";
// probe_script prints it and from_probe waits for it, which tells a repository without remotes
// from no repository at all.
constexpr std::string_view kRepoMarker = "CORVEX_GIT_REPO";

// This text and the four after it have no closing full stop, because tidiness puts a semicolon
// after them.
constexpr std::string_view kSave =
    "Save your changes in the project folder before you say done (no stray files; scratch output stays in your "
    "scratchpad)";
constexpr std::string_view kChangeNothing =
    "Change nothing in the project before you say done (no stray files; scratch output stays in your scratchpad)";
constexpr std::string_view kCommitHere =
    "Commit your work on your branch before you say done (nothing uncommitted, no stray files in the repo; scratch "
    "output stays in your scratchpad); the commit is enough here";
constexpr std::string_view kCommitThenPush =
    "Commit your work on your branch before you say done (nothing uncommitted, no stray files in the repo; scratch "
    "output stays in your scratchpad), then push it; if the push fails, the work is still done: say so in your last "
    "line";
constexpr std::string_view kCommitAndPush =
    "Commit and push your work before you say done (nothing uncommitted, no stray files in the repo; scratch output "
    "stays in your scratchpad); if the push fails, the work is still done: say so in your last line";
constexpr std::string_view kFiles = "the temporary files, test servers, tmux sockets and processes you created";
constexpr std::string_view kWorktrees =
    "the temporary worktrees, branches, test servers, tmux sockets and processes you created";
constexpr std::string_view kDoneChanged = "DONE: <what you changed>";
constexpr std::string_view kDoneBranch = "DONE: <branch> <sha>";
constexpr std::string_view kDoneResult = "DONE: <the result in one line>";
constexpr std::string_view kToPerson =
    "Your result goes to the person in this chat; hand nothing over to other roles. ";
constexpr std::string_view kCloseByOrchestrator = "so the orchestrator can close your session";
constexpr std::string_view kSeenByPerson = "so the person sees the result";

constexpr std::string_view kHelpers =
    "You may start your own helper sessions with a role through the cloud tools (cloud_start_session with role; "
    "cloud_roles lists them). The orchestrator's authority rules apply. Close every helper you started "
    "(cloud_close_session) as soon as its part is done, and delete a folder you created once it is empty "
    "(cloud_folder delete).";

std::string gitlab_hint(std::string_view base) {
    return fmt::format(
        "GitLab: run glab always with -R <group/repo> (glab cannot tell the project from an ssh-aliased remote), "
        "except glab api, which takes no -R: name the project in the path (glab api projects/<id>/...); open a merge "
        "request with git push -o merge_request.create -o merge_request.target={}.",
        base);
}

std::string github_hint(std::string_view base) {
    return fmt::format("GitHub: use gh for pull requests and issues (gh pr create --base {}); push your branch first.",
                       base);
}

// Goes over the original text once and never searches what it put in, so a replacement that
// contains `from` cannot loop. An empty `from` would match everywhere without moving on, hence the
// early return.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    if (from.empty()) return;
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t at = text.find(from, pos);
        if (at == std::string::npos) break;
        out.append(text, pos, at - pos);
        out += to;
        pos = at + from.size();
    }
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}

// Whether a Unicode white-space character starts at `pos`.
bool space_at(std::string_view text, std::size_t pos) {
    auto c = utf8::next(text, pos);
    return c && utf8::is_space(*c);
}

// The prompt without its hand-over sentences (for a shared task): each runs
// from "Hand-over:" (and the spaces before it) to the first "." followed by
// white space or the end; without one, to the end.
std::string without_hand_overs(std::string text) {
    for (;;) {
        std::size_t start = text.find(kHandOver);
        if (start == std::string::npos) return text;
        std::size_t end = text.size();
        // A dot inside a word does not end the sentence. In "Build it. Hand-over: send v1.2 to
        // docs. Then rest." the dot in v1.2 is passed over, the cut ends after "docs." and "Build
        // it. Then rest." is left.
        for (std::size_t dot = text.find('.', start); dot != std::string::npos; dot = text.find('.', dot + 1)) {
            if (dot + 1 == text.size() || space_at(text, dot + 1)) {
                end = dot + 1;
                break;
            }
        }
        while (start > 0 && text[start - 1] == ' ') --start;
        text.erase(start, end - start);
    }
}

// The brief without its hand-over sentences (solo), in one pass.
std::string solo_brief(std::string_view text) {
    std::string out;
    std::string_view rest = text;
    for (;;) {
        std::size_t at = rest.find(kHandOver);
        if (at == std::string_view::npos) {
            out += rest;
            return out;
        }
        std::string_view before = rest.substr(0, at);
        while (!before.empty() && before.back() == ' ') before.remove_suffix(1);
        out += before;
        std::string_view sentence = rest.substr(at);
        // The sentence ends at the first of a dot and a space, a dot and a line break, or a line
        // break alone, which without_hand_overs does not count as an end. With none of them the
        // rest of the text goes. A space after the dot is cut too, while a line break stays.
        std::size_t len = sentence.size();
        if (auto p = sentence.find(". "); p != std::string_view::npos) len = std::min(len, p + 2);
        if (auto p = sentence.find(".\n"); p != std::string_view::npos) len = std::min(len, p + 1);
        if (auto p = sentence.find('\n'); p != std::string_view::npos) len = std::min(len, p);
        rest = sentence.substr(len);
        // Puts one space back between two texts on the same line: "Test it. Hand-over: to docs. Be
        // brief." gives "Test it. Be brief."
        if (!out.empty() && out.back() != '\n' && !rest.empty() && rest.front() != '\n') out += ' ';
    }
}

std::string tidiness(const Role& role, const Repo& repo, bool solo) {
    // Both tools must be denied. This case is tested first, so such a role is never told to commit
    // or push, whatever the repository.
    const bool reads_only = std::find(role.deny.begin(), role.deny.end(), "Edit") != role.deny.end() &&
                            std::find(role.deny.begin(), role.deny.end(), "Write") != role.deny.end();
    std::string_view a, b, d;
    if (reads_only) {
        a = kChangeNothing;
        b = repo.git ? kWorktrees : kFiles;
        d = kDoneResult;
    } else if (repo.git && repo.remote_answers) {
        // Here the remote is known to answer. The next case has only seen it listed on a host, so
        // its text asks for the commit first and the push after it. A repository with neither
        // falls to the case after that and is told to commit alone.
        a = kCommitAndPush;
        b = kWorktrees;
        d = kDoneBranch;
    } else if (repo.git && repo.host_remote) {
        a = kCommitThenPush;
        b = kWorktrees;
        d = kDoneBranch;
    } else if (repo.git) {
        a = kCommitHere;
        b = kWorktrees;
        d = kDoneBranch;
    } else {
        a = kSave;
        b = kFiles;
        d = kDoneChanged;
    }
    return fmt::format(
        "Keep things tidy, always: {}; remove {}, and leave no background job running. {}End with one line \"{}\" "
        "(or \"BLOCKED: <why>\" only when the work itself could not be done) {}; do not linger after that.",
        a, b, solo ? kToPerson : std::string_view(), d, solo ? kSeenByPerson : kCloseByOrchestrator);
}

// Used in place of tidiness and the forge hints, so it brings its own tidiness rules and forbids
// pushing. The one number fills both {0} places.
std::string shared_task(std::uint64_t n) {
    return fmt::format(
        "You work on shared task #{0}. When the work is done, hand the result to the task with ctx_tasks (submit it "
        "with evidence; when you were asked to verify it, give your verdict). That is your whole hand-over: hand "
        "nothing to other roles, and push nothing (the task needs no push, and this folder may have no remote you can "
        "push to). Keep things tidy, always: leave your changes in this folder with no stray files (scratch output "
        "stays in your scratchpad), remove the temporary files, test servers, tmux sockets and processes you created, "
        "and leave no background job running. End with one line \"DONE: <the result in one line>\" (for example "
        "\"DONE: submitted task #{0}\"), or \"BLOCKED: <why>\" only when the result could not go to the task, so the "
        "orchestrator can close your session; do not linger after that.",
        n);
}

// Runs over the finished brief, so it reaches the role's name and rules too. The bracket with the
// build host goes together with the space before it, and only when the text names the same host as
// build_host::default_name().
void orchestrator_wording(std::string& text) {
    replace_all(text, "ask the Derar or the lead there", "ask the orchestrator or the lead there");
    replace_all(text, " (e.g. on " + build_host::default_name() + ")", "");
    replace_all(text, "Derar's", "orchestrator's");
    replace_all(text, "The Derar", "The orchestrator");
    replace_all(text, "the Derar", "the orchestrator");
    replace_all(text, "Derar", "orchestrator");
}

// A row matches plain text, so it must repeat the role text exactly, with its comma or full stop;
// a phrase written otherwise passes unchanged. Rows run in turn on the result of those before, so
// a new row must not match an earlier row's replacement by accident.
void folder_wording(std::string& text) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kRows = {{
        {"commit on your branch in your own worktree.", "save your changes in the project folder."},
        {"commit on your branch.", "save your changes in the project folder."},
        {"Hand-over: your branch and commit go to", "Hand-over: your changes go to"},
        {", committed on your branch.", ", saved in the project folder."},
        {"someone else's commit:", "someone else's changes:"},
        {"on the exact commit you were given", "on the exact version you were given"},
        {"when the commit must not go on", "when the changes must not go on"},
        {"Read the diff of the branch or commit you were given against its base", "Read the changes you were given"},
        {"when the work must not merge", "when the work must not go on"},
        {"Merging accepted, gate-green work into main or the integration line is part of the work (never force)",
         "Bringing accepted, gate-green work together is part of the work"},
        {"merged or abandoned branches, stale worktrees, finished sessions, orphaned pages",
         "finished sessions, orphaned pages, stale scratch files"},
        {"(merged into main, task closed, no commits for the agreed time)",
         "(task closed, no changes for the agreed time)"},
        {"from the repo", "from the project"},
        {"in the repo", "in the project"},
    }};
    for (const auto& [from, to] : kRows) replace_all(text, from, to);
}

// Flags are only set, never cleared, so a repository with a remote on each service gets both
// hints.
void note_forge(Repo& repo, std::string_view url) {
    const std::string kind = git::remote_kind(url);
    if (kind == "gitlab") repo.gitlab = true;
    if (kind == "github") repo.github = true;
}

// A folder as one shell word: "~" and a leading "~/" stand for the home folder.
std::string folder_word(std::string_view folder) {
    if (folder == "~") return "\"$HOME\"";
    // The shell does not expand a quoted "~", so the home part is written as $HOME apart from the
    // quoted rest: ~/my app becomes "$HOME"/ followed by my app as one quoted word.
    if (folder.starts_with("~/")) return "\"$HOME\"/" + platform::Syntax(platform::Syntax::Posix).quote(folder.substr(2));
    return platform::Syntax(platform::Syntax::Posix).quote(folder);
}

}  // namespace

std::optional<std::string_view> bus_name(std::string_view role_id) {
    if (role_id == "developer") return "coder";
    if (role_id == "code_reviewer") return "reviewer";
    if (role_id == "technical_writer") return "docs";
    if (role_id == "release_manager") return "release";
    return std::nullopt;
}

std::string brief_on(const Role& role, const Repo& repo, bool solo, std::optional<std::uint64_t> task) {
    std::string out = "Your role in Corvex: " + role.name + " (" + role.id;
    if (auto bus = bus_name(role.id)) out += "; on the agent bus: " + std::string(*bus);
    out += ").";

    std::string prompt(utf8::trim(role.skill));
    // Only the role's own prompt is cut here; hand-overs in its rules stay unless `solo` is set.
    // The second trim removes the white space that a cut at either end can leave.
    if (task) prompt = std::string(utf8::trim(without_hand_overs(std::move(prompt))));
    if (!prompt.empty()) out += "\n\n" + prompt;
    if (!role.skills.empty()) out += fmt::format("\n\nCorvex skills to load: {}.", fmt::join(role.skills, ", "));
    if (!role.rules.empty()) {
        out += "\nRules:";
        for (const auto& rule : role.rules) out += "\n- " + (rule == kShortBusRule ? std::string(kBusRule) : rule);
    }
    out += "\n\n";
    if (task) {
        out += shared_task(*task);
    } else {
        out += tidiness(role, repo, solo);
        // from_probe sets no base, so for a probed folder the hints name main unless the caller
        // fills it in.
        const std::string base = repo.base.value_or("main");
        if (repo.gitlab) out += "\n\n" + gitlab_hint(base);
        if (repo.github) out += "\n\n" + github_hint(base);
    }
    if (role.cloud) out += "\n\n" + std::string(kHelpers);
    // Works on the whole brief, so hand-overs in the rules go too.
    if (solo) out = solo_brief(out);
    orchestrator_wording(out);
    if (!repo.git) folder_wording(out);
    return out;
}

Repo Repo::of(const std::filesystem::path& folder) {
    Repo repo;
    auto urls = git::remote_urls(folder);
    // No list means no repository and leaves the defaults; an empty list means a repository
    // without remotes, and then none is asked whether it answers.
    if (!urls) return repo;
    repo.git = true;
    for (const auto& url : *urls) note_forge(repo, url);
    if (!urls->empty()) {
        repo.remote = true;
        repo.remote_answers = git::remote_answers(folder);
    }
    repo.base = git::base_branch(folder.string());
    return repo;
}

std::string Repo::probe_script(std::string_view folder) {
    // The parts are joined with &&, so the marker appears only inside a repository, and it comes
    // before the remotes, of which there may be none. The final true makes the command succeed in
    // either case, leaving the output as the answer.
    return "cd " + folder_word(folder) + " 2>/dev/null && git rev-parse --git-dir >/dev/null 2>&1 && echo " +
           std::string(kRepoMarker) + " && git remote -v 2>/dev/null; true";
}

Repo Repo::from_probe(std::string_view output) {
    Repo repo;
    bool in_repo = false;
    for (auto line : text::lines_of(output)) {
        if (!in_repo) {
            // Lines before the marker, such as a login greeting, are passed over; without a marker
            // the folder counts as no repository.
            in_repo = utf8::trim(line) == kRepoMarker;
            repo.git = in_repo;
            continue;
        }
        // A `git remote -v` line: name, URL and the use.
        std::vector<std::string_view> words;
        // Stops after two words, since the use at the end of the line is not needed. The inner
        // loops move `i`.
        for (std::size_t i = 0; i < line.size() && words.size() < 2;) {
            while (i < line.size() && text::is_ascii_space(line[i])) ++i;
            std::size_t start = i;
            while (i < line.size() && !text::is_ascii_space(line[i])) ++i;
            if (i > start) words.push_back(line.substr(start, i - start));
        }
        if (words.size() < 2) continue;
        repo.remote = true;
        // The probe lists remotes without contacting them, so remote_answers is left alone and
        // tidiness can pick the text for a host remote. Git prints a remote once for fetch and
        // once for push, and the second line just sets its flags again.
        repo.host_remote = true;
        note_forge(repo, words[1]);
    }
    return repo;
}

}  // namespace corvex::roles
