// Roles and session rights: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// Who holds a worktree, as its holder file says.
export interface HolderInfo {
  session: string;
  name: string;
  app: string;
  pid: string;
  tmux: string;
  at: string;
  state: string; // "runs", "starting", "stale", ...
  lock: string;
}

export interface HolderView {
  holder: HolderInfo;
  here: boolean; // the holding session runs in this app
  refused: string | null; // why this app may not clear it
}

export interface Closed {
  removed: boolean;
  branch: string;
  kept: string; // why the worktree was kept
}

export interface RolesCommands {
  rights_status: Cmd<Args, unknown>;
  role_brief: Cmd<Args, unknown>;
  worker_worktree: Cmd<{ cwd: string; branch: string; host?: string; id: string; name?: string }, { path: string; created: boolean; warn: string | null }>;
  worktree_clear: Cmd<{ path: string; host?: string; session: string; at: string }, null>;
  worktree_close: Cmd<{ path: string; host?: string; id: string }, Closed>;
  worktree_holder: Cmd<{ path: string; host?: string }, HolderView | null>;
  worktree_release: Cmd<{ path: string; host?: string; id: string; drop: boolean }, boolean>;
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
