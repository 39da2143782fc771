// Roles and session rights: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface RolesCommands {
  rights_status: Cmd<Args, unknown>;
  role_brief: Cmd<Args, unknown>;
  worker_worktree: Cmd<{ cwd: string; branch: string; host?: string; id: string; name?: string }, { path: string; created: boolean; warn: string | null }>;
  worktree_clear: Cmd<Args, unknown>;
  worktree_close: Cmd<Args, unknown>;
  worktree_holder: Cmd<Args, unknown>;
  worktree_release: Cmd<Args, unknown>;
  roles_load: Cmd<NoArgs, { roles: { id: string; name?: string; [member: string]: unknown }[]; [member: string]: unknown }>;
  roles_reset: Cmd<Args, unknown>;
  roles_save: Cmd<Args, unknown>;
}

export const roles = commandNames<RolesCommands>({
  rights_status: 1,
  role_brief: 1,
  worker_worktree: 1,
  worktree_clear: 1,
  worktree_close: 1,
  worktree_holder: 1,
  worktree_release: 1,
  roles_load: 1,
  roles_reset: 1,
  roles_save: 1,
});
