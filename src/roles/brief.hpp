// The role brief: the one text that tells a session who it is and how to
// finish its work, given to Claude Code as its appended system prompt and
// shown by the `role_brief` command. It is composed from the role and from
// facts about the session's folder (`Repo`): whether it is a repository,
// which forges its remotes name, whether its work can be pushed.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "roles/records.hpp"

namespace corvex::roles {

// Facts about a project folder; all false (and no base branch) when the
// folder is absent, no repository, or could not be probed.
struct Repo {
    bool git = false;             // inside a git repository
    bool remote = false;          // the repository lists a remote URL
    bool gitlab = false;          // some remote is on GitLab
    bool github = false;          // some remote is on GitHub
    bool remote_answers = false;  // the remote answers here, so work can be pushed
    bool host_remote = false;     // on a host: the folder has a remote to push to
    // The branch work is merged into, as the forge hints name it; "main" is
    // named when it is unknown.
    std::optional<std::string> base = {};

    bool operator==(const Repo&) const = default;

    // The facts of a folder on this computer, from git. Blocks (git and a
    // network probe of the remote): run it on the blocking pool.
    static Repo of(const std::filesystem::path& folder);
    // One shell line that prints the facts of a folder on a host; it always
    // exits with status 0.
    static std::string probe_script(std::string_view folder);
    // The facts in the output of `probe_script`.
    static Repo from_probe(std::string_view output);
};

// The brief of `role`. `solo`: the session works alone for the person, so
// every hand-over sentence goes. `task`: the shared task the session works
// on. Pure; never fails.
std::string brief_on(const Role& role, const Repo& repo, bool solo, std::optional<std::uint64_t> task);

// The name under which a role's sessions are known on the agent bus, when it
// differs from the role id.
std::optional<std::string_view> bus_name(std::string_view role_id);

}  // namespace corvex::roles
