// The push policy and the adoption of local changes: pure decisions about one
// scanned worktree.
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "host_moves/host_sync.hpp"
#include "remote/remote.hpp"

namespace corvex::host_sync {

namespace {

// Decides from one scanned row where its branch would be pushed, whether it may be, and whether
// its local changes can be adopted. push_decision first asks row_dest for a destination, then
// weighs the commit counts that belong to it; is_protected has a say in both. adoptable chooses
// the rows for which adopt_script builds a shell script, and that script tests everything again
// because the row may be out of date. No function here runs a command or touches shared state.
constexpr std::string_view kProtectedNames[] = {"dev",    "main",    "prod",    "trunk",    "master",
                                                "stable", "develop", "staging", "gh-pages", "production"};
// These carry their separator, so release/1.2 and release-1.2 are protected while plain release is
// not.
constexpr std::string_view kProtectedPrefixes[] = {"release/", "release-", "hotfix/"};
// Compared exactly, case included. Release appears here as well, yet release/1.2 is still held
// back, because push_decision tests protection after the destination is found.
constexpr std::string_view kWorkPrefixes[] = {"ci",   "fix",   "ops",   "feat",   "docs",   "perf",    "test",
                                              "chore", "build", "style", "design", "revert", "release", "refactor"};

// A name the program made itself (a numbered copy, or a merge branch).
bool generated_rest(std::string_view rest) {
    const auto dash = rest.rfind('-');
    if (dash != std::string_view::npos) {
        const auto tail = rest.substr(dash + 1);
        // Five digits or more mark a numbered copy: login-20481 counts as generated, login-2048
        // does not.
        bool digits = tail.size() >= 5;
        for (char c : tail) digits = digits && text::is_ascii_digit(c);
        if (digits) return true;
    }
    return rest.size() >= 6 && rest.ends_with("-merge");
}

// A conventional name may be pushed under its own name without an upstream. It needs a known
// prefix and no empty segment, so feat/ui/menu passes while feat//menu and feat/ui/ fail.
bool conventional(std::string_view name) {
    const auto slash = name.find('/');
    if (slash == std::string_view::npos) return false;
    const auto prefix = name.substr(0, slash);
    bool known = false;
    for (auto p : kWorkPrefixes) known = known || p == prefix;
    if (!known) return false;
    const auto rest = name.substr(slash + 1);
    if (rest.empty()) return false;
    std::size_t start = 0;
    while (true) {
        const auto next = rest.find('/', start);
        const auto seg = rest.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
        if (seg.empty()) return false;
        if (next == std::string_view::npos) break;
        start = next + 1;
    }
    return !generated_rest(rest);
}

}  // namespace

bool is_protected(std::string_view name) {
    if (name.empty()) return false;
    const std::string lower = text::lower_ascii(name);
    for (auto n : kProtectedNames) {
        if (lower == n) return true;
    }
    for (auto p : kProtectedPrefixes) {
        if (lower.starts_with(p)) return true;
    }
    return false;
}

// The counts are tried from the most specific base to the least: the upstream, then merge_head,
// then whatever is unpushed.
std::uint32_t own_commits(const Row& row) {
    if (row.upstream) return row.ahead;
    if (row.merge_head) return row.merge_ahead;
    return row.unpushed;
}

PushDest row_dest(const Row& row) {
    const std::string branch = row.branch.value_or("");
    if (row.merge_branch) {
        if (*row.merge_branch == branch) return {PushDest::Kind::SameName, {}};
        // A protected merge_branch is not taken as a destination. A branch login whose
        // merge_branch is main falls through to the tests on its own name, so its commits are not
        // sent to main.
        if (!row.merge_branch->empty() && !is_protected(*row.merge_branch)) {
            return {PushDest::Kind::Named, *row.merge_branch};
        }
    }
    if (conventional(branch)) return {PushDest::Kind::SameName, {}};
    // A protected branch gets SameName here so that push_decision can answer Protected instead of
    // NoDestination.
    if (!row.upstream) return {is_protected(branch) ? PushDest::Kind::SameName : PushDest::Kind::Nowhere, {}};
    return {PushDest::Kind::SameName, {}};
}

PushDecision push_decision(const Row& row) {
    if (!row.branch) return PushDecision::Detached;
    const auto dest = row_dest(row);
    switch (dest.kind) {
    case PushDest::Kind::Named:
        // Without merge_head there is nothing to count against, so unpushed commits mean that the
        // named branch is gone.
        if (!row.merge_head) return row.unpushed > 0 ? PushDecision::UpstreamGone : PushDecision::InSync;
        if (row.merge_ahead > 0 && row.merge_behind > 0) return PushDecision::Diverged;
        if (row.merge_ahead > 0) return PushDecision::Push;
        if (row.merge_behind > 0) return PushDecision::Behind;
        return PushDecision::InSync;
    case PushDest::Kind::SameName:
        if (!row.upstream) {
            if (row.unpushed == 0) return PushDecision::InSync;
            if (row.tracking) return PushDecision::UpstreamGone;
            if (is_protected(*row.branch)) return PushDecision::Protected;
            return PushDecision::Push;
        }
        // Tested before protection, so a protected branch that is only behind is reported as
        // Behind. With 2 ahead and 1 behind, main gives Protected and feat/x gives Diverged.
        if (row.ahead == 0) return row.behind > 0 ? PushDecision::Behind : PushDecision::InSync;
        if (is_protected(*row.branch)) return PushDecision::Protected;
        return row.behind > 0 ? PushDecision::Diverged : PushDecision::Push;
    case PushDest::Kind::Nowhere:
        return own_commits(row) > 0 ? PushDecision::NoDestination : PushDecision::InSync;
    }
    return PushDecision::InSync;
}

// Every optional value must be known; an unset dirty or busy rules the row out. Zero commits ahead
// means that moving the branch to the upstream loses none.
bool adoptable(const Row& row) {
    return row.branch && row.upstream && row.dirty == true && row.busy == false && row.ahead == 0 &&
           row.behind > 0 && row.tree && row.upstream_tree && *row.tree == *row.upstream_tree;
}

std::string adopt_script(const Row& row) {
    using remote::sq;
    const std::string up = sq(row.upstream.value_or(""));
    const std::string head = sq(row.head);
    // The second pathspec is what leaves the files inside node_modules out:
    // an excluded glob without "/**" matches the folder's name only.
    constexpr std::string_view kStage =
        "git add -A -- . ':(exclude,glob)**/node_modules' ':(exclude,glob)**/node_modules/**'";
    // Prints one character for the first change that is not an untracked node_modules, and nothing
    // for a clean tree.
    constexpr std::string_view kProbe =
        R"~(git status --porcelain --untracked-files=normal 2>/dev/null | grep -v -E '^\?\? (.*/)?node_modules/?$' | head -c1)~";
    std::string s;
    s += "cd " + sq(row.path) + R"~( && [ "$(git rev-parse HEAD)" = )~" + head + " ] && git merge-base --is-ancestor " +
         head + " " + up + " || exit 1\n";
    // Staging goes into a copy of the index, so a failed test leaves what the user had staged
    // untouched.
    s += R"~(idx=$(git rev-parse --git-path index); tmp="$idx.cloud-sync.$$"; rm -f "$tmp"; cp -p "$idx" "$tmp"; GIT_INDEX_FILE="$tmp" )~";
    s += kStage;
    s += R"~( >/dev/null 2>&1; t=$(GIT_INDEX_FILE="$tmp" git write-tree); rm -f "$tmp" "$tmp.lock")~";
    s += "\n";
    // An empty tree id means write-tree failed and must not pass as a match.
    s += R"~([ -n "$t" ] && [ "$t" = "$(git rev-parse )~" + up + R"~(^{tree})" ] || exit 1)~" + "\n";
    // This mixed reset moves the branch and index but writes no file. @@ok, the marker bring_with
    // looks for, appears only if the tree is clean afterwards.
    s += "git reset -q " + up + R"~( && [ -z "$()~";
    s += kProbe;
    s += R"~()" ] && echo @@ok)~";
    s += "\n";
    return s;
}

}  // namespace corvex::host_sync
