// Roles and session rights: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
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

// What a role's sessions may do; the flags are sent only when set.
export interface RoleProfile {
  stages: string[];
  delivers: string;
  read: string[];
  write: string[];
  deny_write: string[];
  may_stop: boolean;
  outside_development?: boolean;
  needs_person_to_publish?: boolean;
  deletes_by_rule_only?: boolean;
  write_until?: string;
  availability: string;
}

export interface Role {
  id: string;
  skill: string;
  model: string;
  effort: string;
  permission: string;
  allow: string[];
  deny: string[];
  skills: string[];
  rules: string[];
  cloud: boolean;
  name: string;
  profile?: RoleProfile;
  agent?: string;
  source?: "own" | "corvex";
  needs_shell?: boolean;
}

export interface RoleRegistry {
  roles: Role[];
  limit: number;
  version: number;
  enforce_rights: boolean;
  share_builds: boolean;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface RolesCommands {
  rights_status: Cmd<{ host?: string }, { known: true; ok: boolean; why: string } | { known: false; why?: string }>;
  role_brief: Cmd<{ id: string; onMac?: string; cwd?: string; host?: string; task?: number; solo: boolean }, string>;
  worker_worktree: Cmd<{ cwd: string; branch: string; host?: string; id: string; name?: string }, { path: string; created: boolean; warn: string | null }>;
  worktree_clear: Cmd<{ path: string; host?: string; session: string; at: string }, null>;
  worktree_close: Cmd<{ path: string; host?: string; id: string }, Closed>;
  worktree_holder: Cmd<{ path: string; host?: string }, HolderView | null>;
  worktree_release: Cmd<{ path: string; host?: string; id: string; drop: boolean }, boolean>;
  roles_load: Cmd<NoArgs, RoleRegistry>;
  roles_reset: Cmd<NoArgs, RoleRegistry>;
  roles_save: Cmd<{ registry: RoleRegistry }, RoleRegistry>;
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
// End of the rows made from src/command/commands.decl.
