// Forges, pull-request review and pipelines: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface Pipeline {
  id: string;
  status: string; // "success" is green
  sha: string;
  failed_jobs?: { name: string; stage?: string; reason: string; log?: string; log_error?: string }[];
  jobs_error?: string;
}

export interface ChangeSize {
  lines: number;
  added: number;
  deleted: number;
  cap: number;
  files: number;
  excluded_lines: number;
  excluded?: string[];
  unmeasured?: string[];
  over: boolean;
  override_label?: boolean;
  split?: string;
}

// One open pull or merge request as the poller reads it.
export interface Mr {
  number: number;
  ref: string;
  title: string;
  url: string;
  branch: string;
  labels: string[];
  draft: boolean;
  conflicts: boolean | null;
  sha: string;
  pipeline: Pipeline | null;
  merge_refused?: string;
  merge_retry?: string;
  squash: boolean;
  target: string;
  fork?: boolean;
  update_conflict?: string[];
  update_failed?: string;
  update_retry?: string;
  size?: ChangeSize;
  size_unknown?: string;
  author?: string;
  created?: string;
  updated?: string;
  agent?: boolean;
  author_name?: string;
  agent_name?: string;
  review?: "approved" | "changes";
}

export interface FileDiff {
  path: string;
  old_path?: string;
  status: "added" | "deleted" | "modified" | "renamed";
  added: number;
  deleted: number;
  diff: string;
  truncated?: boolean;
  not_shown?: boolean;
  generated?: boolean;
}

export type Failed = { ok: false; reason: string };

// What lies under a request: the open requests its target branch comes from.
export type Under =
  | { state: "base" }
  | { state: "open" | "loop"; prs: Mr[] }
  | { state: "none"; default: string | null }
  | { state: "unknown"; reason: string; lasting?: boolean };

export type PrDetail =
  | Failed
  | {
      ok: true;
      forge: string;
      sign: string;
      repo: string;
      mine: boolean;
      me: string | null;
      mr: Mr;
      description: string;
      files: FileDiff[];
      verdict: "accept" | "changes" | null;
      verdict_by: string | null;
      verdict_at: string | null;
      merge_ok: boolean;
      merge_block: string | null;
      under: Under;
      // The newest self-check note; its shots are the upload links in its body.
      self_check: { body: string; note: number | null; by: string } | null;
    };

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface ForgesCommands {
  pr_review_detail: Cmd<{ cwd: string; host?: string; number: number }, PrDetail>;
  pr_review_me: Cmd<{ cwd: string; host?: string }, Failed | { ok: true; me: string }>;
  pr_review_merge: Cmd<{ cwd: string; host?: string; number: number; sha: string }, Failed | { ok: true }>;
  pr_review_upload: Cmd<{ cwd: string; host?: string; secret: string; file: string }, Failed | { ok: true; png: string }>;
  pr_review_verdict: Cmd<{ cwd: string; host?: string; number: number; sha: string; accept: boolean; reason?: string }, Failed | { ok: true }>;
}

export const forges = commandNames<ForgesCommands>({
  pr_review_detail: 1,
  pr_review_me: 1,
  pr_review_merge: 1,
  pr_review_upload: 1,
  pr_review_verdict: 1,
});
// End of the rows made from src/command/commands.decl.
