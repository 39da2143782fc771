/*
 * Builds `git` commands and lays the chosen environment on them, where a later setting overrides
 * an earlier one of the same name.
 */
#include "platform/git_env.hpp"

#include <utility>

namespace corvex::git_env {

void apply(process::Command& command, const Vars& vars) {
    if (vars.under) {
        for (const auto& [name, value] : *vars.under) command.set_env(name, value);
    }
    command.set_env("GIT_TERMINAL_PROMPT", "0");
    if (vars.no_optional_locks) command.set_env("GIT_OPTIONAL_LOCKS", "0");
    if (vars.literal_pathspecs) command.set_env("GIT_LITERAL_PATHSPECS", "1");
    if (vars.no_color) command.set_env("NO_COLOR", "1");
    if (vars.own_repository) {
        command.unset_env("GIT_DIR");
        command.unset_env("GIT_WORK_TREE");
    }
    // A given index wins over `own_index`; with neither, GIT_INDEX_FILE stays as `under` or the
    // command already had it.
    if (vars.index)
        command.set_env("GIT_INDEX_FILE", vars.index->string());
    else if (vars.own_index)
        command.unset_env("GIT_INDEX_FILE");
}

process::Command command(std::vector<std::string> args, const Vars& vars) {
    process::Command c("git", std::move(args));
    apply(c, vars);
    return c;
}

}  // namespace corvex::git_env
