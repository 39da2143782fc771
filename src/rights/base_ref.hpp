// Git facts of a session's folder on this computer: the answers of short git
// calls, the base ref the session's work is measured against, and the base
// branch that forge hints name. Each git call runs "git -C <folder> ..."
// directly (no shell) under a 15 s limit, so a hung git never pins a thread;
// a call counts as answered only when git exits with 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvex::rights {

// The trimmed standard output (invalid UTF-8 replaced) of git with `args` in
// `folder`; none when git cannot start, fails or overruns.
std::optional<std::string> git_answer(const std::string& folder, const std::vector<std::string>& args);

// The base ref: "origin/" + the configured `corvex.baseBranch` when it is a
// valid branch name whose remote-tracking branch exists, else origin's HEAD
// ("origin/main"), each only when it passes `plain_ref`.
std::optional<std::string> local_base_ref(const std::string& folder);

// The base branch without "origin/", when it is a plain branch name.
std::optional<std::string> base_branch(const std::string& folder);

}  // namespace corvex::rights
