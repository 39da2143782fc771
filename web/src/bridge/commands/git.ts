// Git driver and change trace: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface GitFile {
  path: string;
  orig: string | null; // the old path of a rename
  x: string; // index status ("." unchanged, "?" untracked)
  y: string; // worktree status
  staged: boolean;
  unstaged: boolean;
  untracked: boolean;
  conflict: boolean;
  submodule: boolean;
  nest: boolean;
}

// A folder outside any repository answers only that, and whether git itself
// could not be started (not installed, or not on PATH).
export type GitOverview = GitRepository | { repo: false; gitMissing?: boolean };

export interface GitRepository {
  repo: true;
  root: string;
  branch: { head: string | null; oid: string | null; upstream: string | null; ahead: number; behind: number };
  merging: boolean;
  files: GitFile[];
  worktrees: { path: string; branch: string | null; head: string; detached: boolean; locked: boolean; prunable: boolean; bare: boolean }[];
  // `url` with any password masked, `host` and `kind` ("github", "gitlab", ...) read from it.
  remotes: { name: string; url: string; host: string; kind: string }[];
  defaultBranch: string | null;
  log: { sha: string; subject: string; author: string; at: number }[];
  tools: Record<string, boolean>;
}

export type ChangeTrace =
  | { ok: false; code?: string; error: string }
  | { ok: true; head: string | null; envelope: string | null; attestation: string | null };

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface GitCommands {
  change_trace: Cmd<{ cwd: string; branch?: string; head?: string }, ChangeTrace>;
  change_trace_offered: Cmd<NoArgs, boolean>;
  change_trace_present: Cmd<{ cwd: string; branch?: string; head?: string }, boolean>;
  git_commit: Cmd<{ cwd: string; message: string; amend: boolean }, string>;
  git_discard: Cmd<{ cwd: string; paths: string[]; untracked: string[]; confirm: string }, string>;
  git_fetch: Cmd<{ cwd: string }, string>;
  git_file: Cmd<{ cwd: string; path: string; staged: boolean; orig?: string }, { before: import("./review").Side; after: import("./review").Side; abs: string }>;
  git_overview: Cmd<{ cwd: string }, GitOverview>;
  git_pr_create: Cmd<{ cwd: string; kind: string; title: string; body: string; base?: string; draft?: boolean }, { url: string | null; output: string }>;
  git_pr_status: Cmd<{ cwd: string; kind: string }, { url: string | null; number: number | null; state: string | null; title: string | null; draft: boolean | null } | null>;
  git_pull: Cmd<{ cwd: string }, string>;
  git_push: Cmd<{ cwd: string; setUpstream?: boolean; remote?: string }, string>;
  git_stage: Cmd<{ cwd: string; paths: string[] }, string>;
  git_unstage: Cmd<{ cwd: string; paths: string[] }, string>;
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
// End of the rows made from src/command/commands.decl.
