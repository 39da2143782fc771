// Git facts of a session's folder on this computer: the answers of short git
// calls, the base ref the session's work is measured against, the base
// branch that forge hints name, and the spelling of a git reference that may
// go into a rights file or a script. Each git call runs "git -C <folder> ..."
// directly (no shell) under a 15 s limit, so a hung git never pins a thread;
// a call counts as answered only when git exits with 0.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvex::git {

// A git reference that may go into a rights file or a script: the trimmed
// text when it has 1 to 200 bytes, does not start with "-", holds no "..",
// no white space and no control character, and is none of HEAD, FETCH_HEAD,
// ORIG_HEAD and MERGE_HEAD; none otherwise.
std::optional<std::string> plain_ref(std::string_view text);

// The trimmed standard output (invalid UTF-8 replaced) of git with `args` in
// `folder`; none when git cannot start, fails or overruns.
std::optional<std::string> git_answer(const std::string& folder, const std::vector<std::string>& args);

// The base ref: "origin/" + the configured `corvex.baseBranch` when it is a
// valid branch name whose remote-tracking branch exists, else origin's HEAD
// ("origin/main"), each only when it passes `plain_ref`.
std::optional<std::string> local_base_ref(const std::string& folder);

// The base branch without "origin/", when it is a plain branch name.
std::optional<std::string> base_branch(const std::string& folder);

// The same rule for scripts that run on a host: the shell function
// `baseline` prints the base ref of the repository in $1, the configured
// base branch's remote-tracking ref when it exists, else "origin/HEAD" when
// it resolves, else nothing; `baseline_v` leaves it in _bl instead, without
// a subshell. A caller that has already asked git whether origin/HEAD
// resolves passes the answer as $2 (empty for no), and one that has read
// corvex.baseBranch passes it as $3.
inline constexpr std::string_view kBaselineSh =
    "baseline_v() {\n"
    "_bl=; if [ $# -ge 3 ]; then _bb=$3; else _bb=$(git -C \"$1\" config --get corvex.baseBranch 2>/dev/null); fi\n"
    "if [ -n \"$_bb\" ] && git check-ref-format --branch \"$_bb\" >/dev/null 2>&1 && git -C \"$1\" rev-parse -q "
    "--verify \"refs/remotes/origin/$_bb^{commit}\" >/dev/null 2>&1; then _bl=\"origin/$_bb\"; return 0; fi\n"
    "if [ $# -ge 2 ]; then [ -z \"$2\" ] || _bl=origin/HEAD; return 0; fi\n"
    "git -C \"$1\" rev-parse -q --verify 'refs/remotes/origin/HEAD^{commit}' >/dev/null 2>&1 && _bl=origin/HEAD\n"
    "true\n"
    "}\n"
    "baseline() { baseline_v \"$@\"; [ -z \"$_bl\" ] || echo \"$_bl\"; }\n";

// A quiet fetch of origin for the main checkout in $main, when it has one:
// no prompt, and at most 30 seconds where `timeout` is there.
inline constexpr std::string_view kFetchOriginSh =
    "if git -C \"$main\" remote get-url origin >/dev/null 2>&1; then\n"
    "to=; command -v timeout >/dev/null 2>&1 && to=\"timeout 30\"\n"
    "GIT_TERMINAL_PROMPT=0 GIT_SSH_COMMAND=\"${GIT_SSH_COMMAND:-ssh} -o BatchMode=yes\" $to git -C \"$main\" "
    "fetch -q origin </dev/null >/dev/null 2>&1\n"
    "fi\n";

}  // namespace corvex::git
