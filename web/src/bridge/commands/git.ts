// Git driver and change trace: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface GitCommands {
  change_trace: Cmd<Args, unknown>;
  change_trace_offered: Cmd<NoArgs, unknown>;
  change_trace_present: Cmd<Args, unknown>;
  git_commit: Cmd<Args, unknown>;
  git_discard: Cmd<Args, unknown>;
  git_fetch: Cmd<Args, unknown>;
  git_file: Cmd<Args, unknown>;
  git_overview: Cmd<Args, unknown>;
  git_pr_create: Cmd<Args, unknown>;
  git_pr_status: Cmd<Args, unknown>;
  git_pull: Cmd<Args, unknown>;
  git_push: Cmd<Args, unknown>;
  git_stage: Cmd<Args, unknown>;
  git_unstage: Cmd<Args, unknown>;
}

export const git = commandNames<GitCommands>({
  change_trace: 1,
  change_trace_offered: 1,
  change_trace_present: 1,
  git_commit: 1,
  git_discard: 1,
  git_fetch: 1,
  git_file: 1,
  git_overview: 1,
  git_pr_create: 1,
  git_pr_status: 1,
  git_pull: 1,
  git_push: 1,
  git_stage: 1,
  git_unstage: 1,
});
