/*
 * Builds two shell scripts, runs them where the worktree lies and turns the marker lines they
 * print into a state or an error. For either question one function puts shell variables in front
 * of a fixed body, run_at executes the text, and another function searches the answer for lines
 * starting with @@. A script that refuses still ends with exit 0, so the markers and not the exit
 * status carry the outcome. Both scripts use the file corvex-holder in the worktree's git folder:
 * the rework writes it, the merged check compares its session and reads its made commit.
 */
#include "session_lifecycle/checks.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "rights/base_ref.hpp"
#include "rights/holder.hpp"
#include "session_lifecycle/runner.hpp"

namespace corvex::session_lifecycle {
namespace {

// Up to the fetch of origin.
constexpr std::string_view kMergedHead =
    "gdw=$(cd \"$d\" 2>/dev/null && cd \"$(git rev-parse --git-dir 2>/dev/null)\" 2>/dev/null && pwd -P) || "
    "{ echo @@unknown; exit 0; }\n"
    "f=\"$gdw/corvex-holder\"\n"
    "[ \"$(sed -n 's/^session=//p' \"$f\" 2>/dev/null)\" = \"$hs\" ] || { echo @@unknown; exit 0; }\n"
    "made=$(sed -n 's/^made=//p' \"$f\" 2>/dev/null)\n"
    "cd_=$(cd \"$d\" 2>/dev/null && cd \"$(git rev-parse --git-common-dir 2>/dev/null)\" 2>/dev/null && pwd -P)\n"
    "[ \"$gdw\" != \"$cd_\" ] || { echo @@unknown; exit 0; }\n"
    "main=$(dirname \"$cd_\"); b=$(git -C \"$d\" symbolic-ref -q --short HEAD 2>/dev/null)\n"
    "[ -n \"$b\" ] && [ -n \"$made\" ] || { echo @@unknown; exit 0; }\n"
    "head=$(git -C \"$d\" rev-parse HEAD 2>/dev/null)\n"
    "[ \"$head\" != \"$made\" ] || { echo @@unmoved; exit 0; }\n";

// After the fetch and the `baseline` function.
constexpr std::string_view kMergedTail =
    "base=$(baseline \"$main\")\n"
    "[ -n \"$base\" ] && [ \"$base\" != \"$b\" ] || { echo @@unknown; exit 0; }\n"
    "git -C \"$d\" merge-base --is-ancestor HEAD \"$base\" 2>/dev/null || { echo @@open; exit 0; }\n"
    "if git -C \"$d\" rev-list --first-parent \"$made..$base\" 2>/dev/null | grep -qx \"$head\"; then echo "
    "@@unmoved; else echo @@merged; fi\n";

// A folder that already exists is accepted only when it stands on the branch, and then just its
// holder file is written anew. Otherwise prune comes first, since git may still list a worktree
// whose folder was deleted and would refuse to add it again. An existing branch is checked out as
// it is; a missing one is made at the recorded tip if the repository still has that commit. The
// holder file is written under a temporary name and then moved into place, so a reader does not
// meet half a file.
constexpr std::string_view kReworkBody =
    "[ -n \"$b\" ] || { echo @@err; echo \"the session has no branch\"; exit 0; }\n"
    "git -C \"$m\" rev-parse --git-dir >/dev/null 2>&1 || { echo @@err; echo \"its main checkout $m is not "
    "there\"; exit 0; }\n"
    "if [ -e \"$w\" ]; then\n"
    "[ \"$(git -C \"$w\" symbolic-ref -q --short HEAD 2>/dev/null)\" = \"$b\" ] || { echo @@err; echo \"$w is "
    "there but is not on $b\"; exit 0; }\n"
    "else\n"
    "git -C \"$m\" worktree prune >/dev/null 2>&1\n"
    "if git -C \"$m\" show-ref -q --verify \"refs/heads/$b\"; then\n"
    "o=$(git -C \"$m\" worktree add \"$w\" \"$b\" 2>&1) || { echo @@err; printf '%s\\n' \"$o\" | tail -n 2; exit 0; "
    "}\n"
    "elif [ -n \"$t\" ] && git -C \"$m\" cat-file -e \"$t^{commit}\" 2>/dev/null; then\n"
    "o=$(git -C \"$m\" worktree add --no-track -b \"$b\" \"$w\" \"$t\" 2>&1) || { echo @@err; printf '%s\\n' "
    "\"$o\" | tail -n 2; exit 0; }\n"
    "else\n"
    "echo @@err; echo \"$b is gone and its last commit is not recorded\"; exit 0\n"
    "fi\n"
    "fi\n"
    "gdw=$(cd \"$w\" 2>/dev/null && cd \"$(git rev-parse --git-dir 2>/dev/null)\" 2>/dev/null && pwd -P) || "
    "{ echo @@err; echo \"no git dir for $w\"; exit 0; }\n"
    "printf 'session=%s\\nname=%s\\napp=%s\\npid=%s\\npstart=%s\\ntmux=%s\\nat=%s\\nmade=%s\\n' \"$hs\" '' '' '' '' "
    "'' \"$(date +%s)\" \"$made\" > \"$gdw/corvex-holder.$$\" && mv -f \"$gdw/corvex-holder.$$\" "
    "\"$gdw/corvex-holder\"\n"
    "echo @@ok\n";

}  // namespace

// The pieces share shell variables, so their order matters: the head sets main, b, made and head
// for the tail, and exits before the fetch when HEAD still equals made. Suppose made is A and the
// base line runs A, B, C. A HEAD at B is in the first-parent list of A..C and gives unmoved. A
// HEAD at F that came in through a merge commit is an ancestor of the base but not in that list,
// and gives merged.
std::string merged_script(std::string_view d, std::string_view session) {
    return fmt::format("d={}; hs={}\n", d, q(rights::holder_value(session))) + std::string(kMergedHead) +
           std::string(rights::kFetchOriginSh) + std::string(rights::kBaselineSh) + std::string(kMergedTail);
}

std::string merged_answer(std::string_view answer) {
    for (auto line : utf8::trimmed_lines(answer)) {
        if (line == "@@open") return "open";
        if (line == "@@merged") return "merged";
        if (line == "@@unmoved") return "unmoved";
        if (line == "@@unknown") return "unknown";
    }
    // An empty or cut-off answer says nothing about the branch, so it must not read as open or
    // merged.
    return "unknown";
}

// Placeholders and arguments pair by position. An empty tip is allowed: the script tests t before
// using it.
std::string rework_script(std::string_view d, const Rework& r, std::string_view session) {
    return fmt::format("w={}; m={}; b={}; t={}; made={}; hs={}\n", d, q(r.main), q(r.branch), q(r.tip), q(r.made),
                       q(rights::holder_value(session))) +
           std::string(kReworkBody);
}

Status rework_answer(std::string_view answer) {
    auto lines = utf8::trimmed_lines(answer);
    for (auto line : lines) {
        if (line == "@@ok") return {};
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] != "@@err") continue;
        // The script may print two lines of git's output after the marker; only the first becomes
        // the message. A marker with nothing behind it falls through to the general sentence.
        if (i + 1 < lines.size()) return fail(std::string(lines[i + 1]));
        break;
    }
    return fail("the worktree could not be made again");
}

Result<std::string> merged_at(const std::optional<std::string>& host, const std::string& folder,
                              const std::string& session) {
    auto answer = run_at(
        host, folder, [&](std::string_view d) { return merged_script(d, session); }, kMergedLimit);
    // A script that could not run is an error, while one that ran but could not tell is the
    // ordinary value "unknown".
    if (!answer) return fail(answer.error());
    return merged_answer(*answer);
}

Status rework_at(const std::optional<std::string>& host, const std::string& folder, const Rework& rework,
                 const std::string& session) {
    // A relative folder would be made wherever the script happens to run, and
    // one with ".." or a leading "-" is not what the person saw.
    if (!on_host(host) && (!local_folder_ok(folder) || !local_folder_ok(rework.main)))
        return fail("invalid host or folder");
    auto answer = run_at(
        host, folder, [&](std::string_view d) { return rework_script(d, rework, session); }, kReworkLimit);
    if (!answer) return fail(answer.error());
    // A refusal by git also arrives here as a successful run, so only the markers decide.
    return rework_answer(*answer);
}

}  // namespace corvex::session_lifecycle
