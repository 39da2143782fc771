// Platform and process helpers: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface Shell {
  id: string;
  path: string;
  kind: string;
  name: string;
  distro?: string;
}

export interface PlatformInfo {
  os: string;
  arch: string;
  fileManager: string;
  shell: Shell;
  shells: Shell[];
  keychain: boolean;
}

export interface ProjectInfo {
  exists: boolean;
  repo: boolean;
  branch: string | null;
  worktrees: number;
  worktree_paths: string[];
  // Git could not be started at all, so no folder reads as a repository.
  git_missing?: boolean;
}

export interface RunTarget {
  kind: "npm" | "cargo" | "make" | "just";
  name: string;
  command: string;
  source: string;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface PlatformCommands {
  kept_sessions: Cmd<{ ids: string[] }, string[]>;
  platform_info: Cmd<NoArgs, PlatformInfo>;
  project_info: Cmd<{ root: string }, ProjectInfo>;
  run_targets: Cmd<{ cwd: string; host?: string }, RunTarget[]>;
  keys_file_load: Cmd<NoArgs, { path: string; text: string; damaged: string | null }>;
  keys_file_save: Cmd<{ json: string }, null>;
  open_view_link: Cmd<{ url: string }, null>;
}

export const platform = commandNames<PlatformCommands>({
  kept_sessions: 1,
  platform_info: 1,
  project_info: 1,
  run_targets: 1,
  keys_file_load: 1,
  keys_file_save: 1,
  open_view_link: 1,
});
// End of the rows made from src/command/commands.decl.
