// Session transcripts and session data: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed where a view reads them.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// A saved context session of the project, as the companion lists it.
export interface SavedSession {
  id: string;
  version: number | null;
  calls: number | null;
  tokens: number | null;
  task: string;
}

// The answers of `cv_session`, by action: "list" has rows and more,
// "restore" says whether compaction was cleared; all carry the text.
export interface SavedSessionAnswer {
  via: string;
  text: string;
  rows?: SavedSession[];
  more?: number;
  cleared?: boolean;
}

// The answers of `cv_handoff`: "list" names the packages, the others read
// their text's fields.
export interface HandoffAnswer {
  via: string;
  text: string;
  ledgers?: string[];
  fields?: Record<string, string>;
}

// The git facts of a session's worktree for a hand-over.
export interface HandoverGit {
  root: string;
  branch: string | null;
  base: string | null;
  head: string | null;
  tree: string;
  files: { p: string; a: number | null; d: number | null; u?: true }[];
  uncommitted: number;
  patch: string;
  patch_cut: boolean;
}

export interface SessionDataCommands {
  cv_handoff: Cmd<{ cwd: string; action: string; path?: string; paths?: string[] }, HandoffAnswer>;
  cv_session: Cmd<{ cwd: string; action: string; id?: string; app?: string }, SavedSessionAnswer>;
  handover_git: Cmd<{ cwd: string; host?: string }, HandoverGit>;
  handover_save: Cmd<{ cwd: string; record: string }, { ok: true; confirmed: unknown; key: string; project: string; message: string | null }>;
  session_metrics: Cmd<{ id: string }, unknown>;
  session_tool_result: Cmd<
    { cwd: string; id: string; host?: string; toolUseId: string },
    { text: string; truncated: boolean; source: string }
  >;
  session_tool_results: Cmd<{ cwd: string; id: string; host?: string }, unknown>;
  open_url: Cmd<{ url: string }, unknown>;
}

export const sessionData = commandNames<SessionDataCommands>({
  cv_handoff: 1,
  cv_session: 1,
  handover_git: 1,
  handover_save: 1,
  session_metrics: 1,
  session_tool_result: 1,
  session_tool_results: 1,
  open_url: 1,
});
