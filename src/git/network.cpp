/*
 * Each operation finds the worktree's top folder with `root_of` and then hands one command line to
 * `write`, so a refusal before that point changes nothing. The reads in `push` pass git an
 * argument list; only the final line is text for a shell, which is why the names are checked just
 * before it is built.
 */
#include "git/network.hpp"

#include "git/facts.hpp"
#include "git/runner.hpp"

namespace corvex::git {

Result<std::string> push(const std::filesystem::path& cwd, bool set_upstream,
                         const std::optional<std::string>& remote_arg) {
    TRY(auto top, root_of(cwd));
    auto branch = git_line(top, {"symbolic-ref", "--short", "HEAD"});
    if (!branch) return fail("Check out a branch to push it.");
    const std::string b = *branch;
    std::string remote, target;
    if (set_upstream) {
        remote = remote_arg.value_or("origin");
        target = b;
    } else {
        auto configured = git_line(top, {"config", "--get", "branch." + b + ".remote"});
        if (!configured) return fail("This branch is not published yet.");
        auto merge = git_line(top, {"config", "--get", "branch." + b + ".merge"});
        if (!merge) return fail("This branch is not published yet.");
        remote = *configured;
        target = *merge;
        if (target.starts_with("refs/heads/")) target.erase(0, 11);
        // With branch "main" configured to merge "refs/heads/dev" on "origin", `target` is "dev"
        // and the answer is "UPSTREAM_DIFFERS:origin/dev".
        if (target != b) return fail("UPSTREAM_DIFFERS:" + remote + "/" + target);
    }
    // Git records "." as the remote of a branch that tracks a local one; `name_ok` accepts it, so
    // it is refused separately.
    if (!name_ok(b) || !name_ok(remote) || !name_ok(target) || remote == ".")
        return fail("This branch cannot be pushed from here.");
    // The names passed `name_ok`: nothing in them is special to the shell.
    return write(top, std::string("git push") + (set_upstream ? " -u" : "") + " " + remote + " HEAD:refs/heads/" + target);
}

Result<std::string> pull(const std::filesystem::path& cwd) {
    TRY(auto top, root_of(cwd));
    return write(top, "git pull --ff-only");
}

Result<std::string> fetch(const std::filesystem::path& cwd) {
    TRY(auto top, root_of(cwd));
    return write(top, "git fetch --prune");
}

}  // namespace corvex::git
