// The update of an accepted request on this computer: the program runner,
// the steps in the project folder, and the merge and push in the worktree.
#include "forges/mr_update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>

#include <dirent.h>
#include <nlohmann/json.hpp>

#include "base/hash.hpp"
#include "base/text.hpp"
#include "base/unique_fd.hpp"
#include "base/url_mask.hpp"
#include "base/utf8.hpp"
#include "platform/git_env.hpp"
#include "platform/nofollow.hpp"
#include "platform/off_main.hpp"
#include "platform/process.hpp"

namespace corvex::mr_update {

namespace {

using Words = std::vector<std::string>;

// Trimming also drops the newline git ends its answers with, so a commit name read from rev-parse
// can be compared with, or passed on as, a plain string.
std::string decoded(std::string_view bytes) { return std::string(utf8::trim(utf8::lossy(bytes))); }

// The subject of a time-out text: git's subcommand, another program's first
// argument that is no option.
std::string subject_of(const std::string& program, const Words& args) {
    // The -c settings stand before the subcommand, so words starting with "-" or holding "=" are
    // passed over: for -c core.fsmonitor=false -c core.hooksPath=/dev/null fetch --quiet the
    // subject is "fetch". A setting without "=" would be mistaken for the subcommand.
    if (program == "git") {
        for (const auto& a : args)
            if (a.empty() || (!a.starts_with('-') && a.find('=') == std::string::npos)) return a;
        return {};
    }
    // The script, not an interpreter option such as "-I".
    for (const auto& a : args)
        if (!a.starts_with('-')) return a;
    return {};
}

// Accepts a full 40-digit lower-case hexadecimal name and nothing else. The later comparison with
// rev-parse is by exact text, so an abbreviated or upper-case name could never match there.
bool is_head(std::string_view head) {
    return head.size() == 40 &&
           std::ranges::all_of(head, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The last non-blank line of the error output, else of the output, else
// "no output"; at most 300 characters.
std::string last_line(const Run& run) {
    // Error output wins over output even if its last line says less. The end is read rather than
    // the start because a Python traceback names the exception on its last line.
    for (const std::string* source : {&run.err, &run.out}) {
        std::string_view last;
        for (const std::string_view line : text::lines(*source))
            if (!utf8::trim(line).empty()) last = utf8::trim(line);
        if (!last.empty()) return utf8::first_chars(last, 300);
    }
    return "no output";
}

// Removes `name` in the open folder `at` and everything below it, never
// following a link: links are removed as links, folders are entered with
// O_NOFOLLOW. Failures are ignored; what cannot go stays.
void remove_tree_at(int at, const std::string& name, int depth) {
    // Each level keeps one descriptor open while its entries are removed, so the depth limit
    // bounds both the recursion and the open descriptors. A tree nested deeper stays in part.
    if (depth > 256) return;
    UniqueFd dir(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) {
        // These two errors mean the name is a link or a plain file, not a folder, so it is
        // unlinked itself. For other errors, such as a missing name, there is nothing more to do.
        if (errno == ENOTDIR || errno == ELOOP) (void)::unlinkat(at, name.c_str(), 0);
        return;
    }
    // closedir closes the descriptor given to fdopendir, but dir is still needed for the removals
    // below, so the listing gets a duplicate of its own.
    const int listing_fd = ::dup(dir.get());
    if (listing_fd < 0) return;
    DIR* listing = ::fdopendir(listing_fd);
    if (!listing) {
        ::close(listing_fd);
        return;
    }
    // Names are collected before anything is removed, because whether readdir still returns the
    // remaining entries of a folder that changes under it is not dependable.
    std::vector<std::string> entries;
    while (const dirent* e = ::readdir(listing)) {
        const std::string_view n = e->d_name;
        if (n != "." && n != "..") entries.emplace_back(n);
    }
    ::closedir(listing);
    for (const auto& entry : entries) {
        // A plain unlink works for files and links and fails on a folder, so only what is left
        // after it goes into the recursion.
        if (::unlinkat(dir.get(), entry.c_str(), 0) == 0) continue;
        remove_tree_at(dir.get(), entry, depth + 1);
    }
    (void)::unlinkat(at, name.c_str(), AT_REMOVEDIR);
}

// Opens the parent and removes the last component relative to it, so a link standing at that name
// is removed rather than entered. The path must not end in a slash, or the name would be empty.
void remove_tree(const fs::path& path) {
    UniqueFd parent(::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parent) remove_tree_at(parent.get(), path.filename().string(), 0);
}

// A worktree path as its folders and its name.
std::pair<std::vector<std::string>, std::string> parts_of(std::string_view path) {
    // "web/app/package.json" gives the folders "web" and "app" and the name "package.json"; a bare
    // "package.json" gives no folders. The loop adds at least one part even for an empty path, so
    // taking the last one is valid.
    std::vector<std::string> parts;
    for (;;) {
        const std::size_t slash = path.find('/');
        parts.emplace_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    std::string name = std::move(parts.back());
    parts.pop_back();
    return {std::move(parts), std::move(name)};
}

// Matched as substrings of lower-cased text, so each entry must be lower-case. "did not answer" is
// also part of the sentence timed() builds at its limit; changing either wording alone would turn
// time-outs into Failed.
const std::array<std::string_view, 11> kPassing = {
    "timed out", "did not answer", "could not resolve", "connection", "network", "temporarily",
    "unable to access", "index.lock", "cannot lock ref", "early eof", "remote end hung up"};

}  // namespace

Outcome Outcome::pushed(std::string head, std::vector<std::string> resolved) {
    Outcome o;
    o.kind = Kind::Pushed;
    o.head = std::move(head);
    o.resolved = std::move(resolved);
    return o;
}
Outcome Outcome::conflict(std::vector<std::string> files) {
    Outcome o;
    o.kind = Kind::Conflict;
    o.files = std::move(files);
    return o;
}
Outcome Outcome::retry(std::string reason) {
    Outcome o;
    o.kind = Kind::Retry;
    o.reason = std::move(reason);
    return o;
}
Outcome Outcome::failed(std::string reason) {
    Outcome o;
    o.kind = Kind::Failed;
    o.reason = std::move(reason);
    return o;
}

// Reads each field only after checking its type, so a malformed answer yields empty values instead
// of an exception. Elements of a list that are not strings are dropped, and a "pushed" without a
// head gives an empty head.
Outcome Outcome::of_json(const Json& answer) {
    const auto strings = [&](const char* key) {
        std::vector<std::string> out;
        if (answer.is_object() && answer.contains(key) && answer[key].is_array())
            for (const Json& v : answer[key])
                if (v.is_string()) out.push_back(v.get<std::string>());
        return out;
    };
    // Gives nothing both for a missing key and for a value of another type, so a numeric "status"
    // ends as Failed like an unknown one.
    const auto text = [&](const char* key) -> std::optional<std::string> {
        if (answer.is_object() && answer.contains(key) && answer[key].is_string()) return answer[key].get<std::string>();
        return std::nullopt;
    };
    const std::string why = text("reason").value_or("failed");
    const std::string status = text("status").value_or("");
    if (status == "pushed") return pushed(text("head").value_or(""), strings("resolved"));
    if (status == "conflict") return conflict(strings("files"));
    if (status == "retry") return retry(why);
    return failed(why);
}

// Requiring a letter or digit first also keeps a name from being read by git as an option.
// "feature/fix-1" passes; "-x", "a..b", "a/.b" and "x.lock" do not. Letters outside ASCII are
// refused although git allows them.
bool branch_ok(std::string_view b) {
    if (b.empty() || b.size() > 200 || !text::is_ascii_alnum(b.front())) return false;
    for (const char c : b)
        if (!text::is_ascii_alnum(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
    for (const std::string_view bad : {"..", "//", "/."})
        if (b.find(bad) != std::string_view::npos) return false;
    return !b.ends_with('/') && !b.ends_with('.') && !b.ends_with(".lock");
}

std::string first_line(std::string_view t) {
    for (const std::string_view line : text::lines(t)) {
        const std::string_view s = utf8::trim(line);
        if (!s.empty()) return utf8::first_chars(s, 300);
    }
    return "failed";
}

// The lower-cased copy serves the search alone; the reason keeps its original case. "git fetch did
// not answer in time" becomes Retry, "merge: refusing to merge unrelated histories" becomes
// Failed.
Outcome classify(std::string t) {
    const std::string low = utf8::lower(t);
    const bool passing =
        std::ranges::any_of(kPassing, [&](std::string_view p) { return low.find(p) != std::string::npos; });
    return passing ? Outcome::retry(std::move(t)) : Outcome::failed(std::move(t));
}

Result<Run> timed(const shellenv::EnvMap* env, const fs::path& folder, const std::string& program, const Words& args,
                  std::chrono::nanoseconds limit) {
    // Every program run here gets git's environment: the scripts run git too.
    process::Command cmd(program, args);
    cmd.cwd = folder;
    git_env::apply(cmd, {.under = env, .no_optional_locks = true, .own_repository = true, .own_index = true});
    // Both variables could bring in configuration from the environment the app was started in, and
    // the second one carries -c settings of an outer git command.
    cmd.unset_env("GIT_CONFIG").unset_env("GIT_CONFIG_PARAMETERS");
    // "true" is a program that succeeds at once, so a commit message is taken unedited. The C
    // locale keeps git's messages in English, which classify and the check for a rejected push
    // depend on.
    cmd.set_env("GIT_EDITOR", "true")
        .set_env("GIT_MERGE_AUTOEDIT", "no")
        .set_env("LC_ALL", "C");
    cmd.in = process::Stdio::null();
    cmd.out = process::Stdio::pipe();
    cmd.err = process::Stdio::pipe();
    // The limit on output is 32 MiB, 33554432 bytes.
    auto out = off_main::output_within(std::move(cmd), limit, {.out_limit = std::uint64_t{32} << 20});
    if (!out) {
        // A time-out is told from other failures by its exact text, so the same limit value must
        // go into the call and into this comparison.
        if (out.error().message == off_main::timed_out_text(limit))
            return fail(program + " " + subject_of(program, args) + " did not answer in time");
        return fail(program + ": " + out.error().message);
    }
    Run run;
    // An ended-by-signal run has no exit code of its own; -1 makes it fail the callers' tests for
    // zero.
    run.code = out->status.signal ? -1 : out->status.code;
    // Output cut at the limit is dropped whole, so that a partial list of paths is not taken for
    // the full one.
    run.out = out->out_too_large ? std::string() : decoded(out->out);
    run.err = decoded(out->err);
    if (out->out_too_large) run.err = program + " printed too much";
    return run;
}

std::optional<platform::Launcher> python_in(const shellenv::EnvMap* env) {
    // A candidate counts only if it starts, answers within 30 seconds and reports major version 3.
    // A "python" that is version 2 exits with 1 and is passed over.
    return platform::first_python(platform::python_candidates(), [env](const platform::Launcher& l) {
        Words args = l.args;
        args.emplace_back("-c");
        args.emplace_back("import sys; sys.exit(0 if sys.version_info[0] == 3 else 1)");
        auto ran = timed(env, fs::path(), l.program, args, std::chrono::seconds(30));
        return ran && ran->code == 0;
    });
}

Result<Run> git(const Setup& setup, const fs::path& folder, const Words& args) {
    // These settings must precede the subcommand. They keep a file-monitor program or hooks
    // configured in the repository from running during the app's git commands, and subject_of
    // relies on their form with "=".
    Words all = {"-c", "core.fsmonitor=false", "-c", "core.hooksPath=/dev/null"};
    all.insert(all.end(), args.begin(), args.end());
    return timed(setup.env, folder, "git", all, setup.git_limit);
}

// The pid and hash tell parallel updates apart by name, but the stem is predictable; the random
// ending that mkdtemp adds is what makes the folder's name unique.
std::string temp_stem(const fs::path& folder, std::string_view branch, std::string_view head) {
    return std::string(kTempPrefix) + std::to_string(::getpid()) + "-" +
           hash(folder.string() + std::string(branch) + std::string(head));
}

// Expects wt to be checked out at head, detached. An error result goes through the caller's
// classify and may become Retry, while an Outcome returned here keeps its kind. Early returns
// leave the worktree as it is, since the caller removes it.
Result<Outcome> merge_and_push(const Setup& setup, const fs::path& wt, const std::string& branch,
                               const std::string& target_ref, const std::string& head) {
    const auto g = [&](const Words& args) { return git(setup, wt, args); };
    Words merge_opts;
    // Name and email are looked up separately: with a configured name but no email, only the email
    // is filled in. A lookup that fails counts as not configured.
    for (const auto& [key, value] : {std::pair{"user.name", kCommitName}, std::pair{"user.email", kCommitEmail}}) {
        const auto got = g({"config", "--get", key});
        if (!got || got->code != 0 || got->out.empty()) {
            merge_opts.push_back("-c");
            merge_opts.push_back(std::string(key) + "=" + std::string(value));
        }
    }
    // union_test_list reads the plain two-sided markers, so a configured style such as diff3,
    // which adds the base text, must be overridden. Signing is off because it could ask for a
    // passphrase nobody is there to give.
    for (const char* o : {"merge.conflictStyle=merge", "commit.gpgSign=false"}) {
        merge_opts.push_back("-c");
        merge_opts.push_back(o);
    }
    const auto with_opts = [&](Words args) {
        Words all = merge_opts;
        all.insert(all.end(), args.begin(), args.end());
        return all;
    };
    // "refs/remotes/" has 13 characters, so "refs/remotes/origin/main" becomes "origin/main" in
    // the commit messages.
    std::string short_target = target_ref;
    while (short_target.starts_with("refs/remotes/")) short_target.erase(0, 13);
    const std::string message = "Merge " + short_target + " into " + branch + " (Corvex: keep accepted work up to date)";

    std::vector<std::string> resolved;
    TRY(const Run merged, g(with_opts({"merge", "--no-ff", "--no-edit", "-m", message, target_ref})));
    // A non-zero code stands for conflicts as well as for a merge that never began. The list of
    // unmerged paths tells them apart: an empty one means there is nothing to resolve, and git's
    // own message is reported.
    if (merged.code != 0) {
        // With -z the paths come unquoted and separated by NUL, so names with spaces, newlines or
        // non-ASCII letters stay whole.
        TRY(const Run listing, g({"diff", "--name-only", "--diff-filter=U", "-z"}));
        std::vector<std::string> paths;
        if (listing.code == 0)
            paths = text::split_nul(listing.out);
        if (paths.empty()) {
            (void)g({"merge", "--abort"});
            return fail("merge: " + first_line(merged.err.empty() ? merged.out : merged.err));
        }
        // All resolutions are worked out before the first is written. One file that cannot be
        // resolved makes the whole merge a Conflict, and its list then names every unmerged path,
        // including a package.json that could have been joined.
        std::vector<std::pair<std::string, std::string>> fixes;
        for (const auto& p : paths) {
            std::optional<std::string> fixed;
            if (p == "package.json" || p.ends_with("/package.json")) {
                // Read beneath the worktree only: a path git names can still
                // be a link the branch planted.
                auto [parents, name] = parts_of(p);
                // A file that is over 8 MiB, unreadable or not valid UTF-8 leaves fixed empty and
                // is reported as a conflict.
                auto bytes = nofollow::read_beneath(wt, parents, name, std::uint64_t{8} << 20);
                if (bytes && utf8::valid(*bytes)) fixed = union_test_list(*bytes);
            }
            if (!fixed) {
                (void)g({"merge", "--abort"});
                return Outcome::conflict(std::move(paths));
            }
            fixes.emplace_back(p, std::move(*fixed));
        }
        for (auto& [p, content] : fixes) {
            auto [parents, name] = parts_of(p);
            // The file already exists with conflict markers in it, so replacing must be allowed
            // explicitly.
            auto wrote = nofollow::write_beneath(wt, parents, name, content,
                                                 {.mode = 0644, .replace = nofollow::Replace::Yes});
            if (!wrote)
                return fail(nofollow::Refused::sentence(wrote.error(), parents, "The resolved " + p));
            // Adding the path clears its unmerged state; git refuses the commit below while any
            // path is still unmerged.
            TRY(const Run added, g({"add", "--", p}));
            if (added.code != 0) return fail("add: " + first_line(added.err));
            resolved.push_back(p);
        }
        // The merge is still in progress, so this commit gets both parents, and --no-edit takes
        // the message the merge command was given.
        TRY(const Run committed, g(with_opts({"commit", "--quiet", "--no-edit", "--no-verify"})));
        if (committed.code != 0)
            return fail("commit: " + first_line(committed.err.empty() ? committed.out : committed.err));
    }

    // A merged tree without the script skips straight to the push.
    if (nofollow::there(wt, kDerivations)) {
        const std::string lead = std::string(kDerivations) + " regenerate failed";
        // Only the target's own script may run: the branch must have left
        // scripts/ as it was where it left the target.
        const auto base = g({"merge-base", head, target_ref});
        if (!base || base->code != 0 || base->out.empty()) return Outcome::failed(std::string(kNoMergeBase));
        // With --quiet, diff exits with 1 when there is a difference. Comparing from the merge
        // base to head sees only the branch's side, so changes the target made to scripts/ do not
        // count.
        const auto same = g({"diff", "--quiet", base->out, head, "--", "scripts/"});
        if (!same || same->code != 0) return Outcome::failed(std::string(kScriptsChanged));
        if (!setup.python)
            return Outcome::failed(lead + " after the merge, nothing pushed: " +
                                   "no Python 3 found (python3; on Windows py -3, python)");
        Words args = setup.python->args;
        // -I: neither the script's folder nor the working folder is on the
        // import path, and no PYTHON* variable or user site applies.
        for (const char* a : {"-I", "scripts/derivations.py", "regenerate", "--since"}) args.emplace_back(a);
        args.push_back(head);
        const auto ran = timed(setup.env, wt, setup.python->program, args, setup.script_limit);
        // Returned as an Outcome rather than an error on purpose of kind: a script that reaches
        // its limit says "did not answer in time", which classify would turn into Retry.
        if (!ran) return Outcome::failed(lead + " after the merge, nothing pushed: " + ran.error().message);
        if (ran->code != 0)
            return Outcome::failed(lead + " (exit " + std::to_string(ran->code) + ") after the merge, nothing pushed: " +
                                   last_line(*ran));
        // Stages changes and deletions of tracked files; a file the script newly creates is not
        // part of the commit.
        TRY(const Run added, g({"add", "--update"}));
        if (added.code != 0) return fail("add: " + first_line(added.err));
        TRY(const Run staged, g({"diff", "--cached", "--quiet"}));
        // Without this check a run that changed nothing would end in a failed commit, as git
        // refuses an empty one.
        if (staged.code != 0) {
            TRY(const Run committed, g(with_opts({"commit", "--quiet", "--no-verify", "-m",
                                                  "Regenerate derived files after merging " + short_target +
                                                      " (Corvex)"})));
            if (committed.code != 0)
                return fail("commit: " + first_line(committed.err.empty() ? committed.out : committed.err));
        }
    }

    TRY(const Run new_head, g({"rev-parse", "HEAD"}));
    // The full ref name is needed because HEAD is detached and gives git no branch to derive a
    // destination from. Without force, the remote refuses if the branch has gained commits since
    // the fetch.
    TRY(const Run pushed, g({"push", "--quiet", "--no-verify", "origin", "HEAD:refs/heads/" + branch}));
    if (pushed.code != 0) {
        // git prints "To <remote>" first; the line naming the rejection is
        // the one that tells a race from a refusal.
        const std::string& text = pushed.err.empty() ? pushed.out : pushed.err;
        std::string why;
        for (const std::string_view line : text::lines(text))
            if (utf8::lower(line).find("rejected") != std::string::npos) {
                why = utf8::first_chars(utf8::trim(line), 300);
                break;
            }
        if (why.empty()) why = first_line(text);
        const std::string low = utf8::lower(why);
        // "! [rejected] HEAD -> fix (fetch first)" is a race and gives Retry, as a new attempt
        // starts from fresh refs. "! [remote rejected] HEAD -> fix (pre-receive hook declined)"
        // has neither race phrase and gives Failed.
        const bool raced = low.find("rejected") != std::string::npos &&
                           (low.find("fetch first") != std::string::npos ||
                            low.find("non-fast-forward") != std::string::npos);
        return raced ? Outcome::retry("push: " + why) : Outcome::failed("push: " + why);
    }
    // If the target was already contained in the branch and no derived file changed, no commit was
    // made and this head equals the one passed in.
    return Outcome::pushed(new_head.out, std::move(resolved));
}

Outcome update_local_with(const Setup& setup, const fs::path& folder, const std::string& branch,
                          const std::string& target, const std::string& head) {
    // Both names go into refspecs and ref names below, so they are checked before the first git
    // command.
    if (!branch_ok(branch) || !branch_ok(target) || branch == target)
        return Outcome::failed("not a branch the app updates");
    if (!is_head(head)) return Outcome::failed("no head commit");
    const std::string branch_ref = "refs/remotes/origin/" + branch;
    const std::string target_ref = "refs/remotes/origin/" + target;
    const auto g = [&](const fs::path& in, const Words& args) { return git(setup, in, args); };

    // The refspecs are spelled out so that the fetch does not depend on those configured for
    // origin. The "+" lets the remote-tracking refs follow a branch whose history was rewritten.
    const auto fetched = g(folder, {"fetch", "--quiet", "--no-tags", "origin", "+refs/heads/" + branch + ":" + branch_ref,
                                    "+refs/heads/" + target + ":" + target_ref});
    if (!fetched) return Outcome::retry(url_mask::mask(fetched.error().message));
    if (fetched->code != 0) return Outcome::retry(url_mask::mask("fetch: " + first_line(fetched->err)));
    const auto at = g(folder, {"rev-parse", "--verify", "--quiet", branch_ref + "^{commit}"});
    if (!at || at->code != 0) return Outcome::retry("the branch is not on origin");
    // From here on head is known to be what origin had at the fetch; the merge starts from it, and
    // the push without force catches later movement.
    if (at->out != head) return Outcome::retry("the branch moved since the forge was read");

    // A fresh folder only we can enter: a name someone could predict and
    // plant a link at is never used, and never removed by its name.
    const fs::path parent = setup.temp.empty() ? fs::temp_directory_path() : setup.temp;
    // mkdtemp overwrites the six X in place, so the string must be writable, and afterwards it
    // holds the real path.
    std::string templ = (parent / (temp_stem(folder, branch, head) + "-XXXXXX")).string();
    if (!::mkdtemp(templ.data())) return classify("worktree: " + os_error_text(errno));
    const fs::path own = templ;
    const fs::path wt = own / "wt";

    Outcome outcome;
    // Detached at head, the worktree needs no local branch, so it works even while the person has
    // the same branch checked out. The folder "wt" does not exist yet; git creates it.
    const auto added = g(folder, {"worktree", "add", "--quiet", "--detach", wt.string(), head});
    if (!added) {
        outcome = classify(url_mask::mask(added.error().message));
    } else if (added->code != 0) {
        outcome = classify(url_mask::mask("worktree: " + first_line(added->err)));
    } else {
        auto done = merge_and_push(setup, wt, branch, target_ref, head);
        // Classification comes before masking, so it sees the full text; masking then covers
        // reasons from either path.
        outcome = done ? std::move(*done) : classify(done.error().message);
        if (!outcome.reason.empty()) outcome.reason = url_mask::mask(outcome.reason);
    }
    (void)g(folder, {"worktree", "remove", "--force", wt.string()});
    // Runs after git's own removal, whose result is ignored, and clears whatever that left,
    // including a half-made worktree. The prune that follows drops git's record of a worktree
    // whose folder is gone, so it has to come last.
    remove_tree(own);
    (void)g(folder, {"worktree", "prune"});
    return outcome;
}

Outcome update_local(const fs::path& folder, const std::string& branch, const std::string& target,
                     const std::string& head) {
    // Setup holds only a bare pointer to the environment, so this shared handle must live until
    // update_local_with returns.
    const shellenv::SharedEnv login = shellenv::login_env();
    Setup setup;
    setup.env = login.get();
    setup.python = python_in(setup.env);
    return update_local_with(setup, folder, branch, target, head);
}

}  // namespace corvex::mr_update
