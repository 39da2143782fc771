// The Source Control view's front-end commands.
#pragma once

namespace corvex::command {
class Registry;
}  // namespace corvex::command

namespace corvex::git {

// Registers git_overview, git_file, git_stage, git_unstage, git_discard,
// git_commit, git_push, git_pull, git_fetch, git_pr_create and git_pr_status.
void register_commands(command::Registry& registry);

}  // namespace corvex::git
