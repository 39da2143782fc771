// The environment of the git runs this program starts. Every run keeps git
// from asking at a terminal (GIT_TERMINAL_PROMPT=0), since nobody answers
// there; the rest each caller chooses, as a read, a change and a rewind need
// different things of git.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/shellenv.hpp"

namespace corvex::git_env {

// What a run's environment holds besides GIT_TERMINAL_PROMPT=0.
struct Vars {
    // Variables laid first; every one chosen below is set over them.
    const shellenv::EnvMap* under = nullptr;
    // GIT_OPTIONAL_LOCKS=0: a read takes no lock a change of the person's
    // could run into.
    bool no_optional_locks = false;
    // GIT_LITERAL_PATHSPECS=1: paths are names, never patterns.
    bool literal_pathspecs = false;
    // NO_COLOR=1.
    bool no_color = false;
    // GIT_DIR and GIT_WORK_TREE unset: the folder alone names the repository,
    // whatever the app itself was started with.
    bool own_repository = false;
    // GIT_INDEX_FILE set to `index` when given, else unset when `own_index`.
    bool own_index = false;
    std::optional<std::filesystem::path> index = std::nullopt;
};

// Sets `vars` on `command`: a git run, or a program whose git runs should
// see the same.
void apply(process::Command& command, const Vars& vars);

// The command `git` with `args` and `vars` applied; folder, streams and
// the rest are left as a new command has them.
process::Command command(std::vector<std::string> args, const Vars& vars);

}  // namespace corvex::git_env
