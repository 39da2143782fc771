// Session transcripts and session data: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import type { GatewayRead } from "./gateway";
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// What the companion said back to a session or hand-over action, and where.
export interface CvAnswer {
  via: "cli" | "service";
  text: string;
}

export interface SavedSession {
  id: string;
  version: number | null;
  calls: number | null;
  tokens: number | null;
  task: string;
}

// "list" has rows and how many more there are; "restore" says whether
// compaction was cleared.
export type CvSessionAnswer = CvAnswer & { cleared?: boolean; rows?: SavedSession[]; more?: number };
// "list" names the packages; the others carry their text's fields.
export type CvHandoffAnswer = CvAnswer & { ledgers?: string[]; fields?: Record<string, string> };
export type SavedSessionAnswer = CvSessionAnswer;
export type HandoffAnswer = CvHandoffAnswer;

// A worktree's state for a hand-over: its files against the base, and the
// patch of what is not committed (cut when too long).
export interface HandoverState {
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

export type HandoverGit = HandoverState;

export interface HandoverSaved {
  ok: true;
  confirmed: unknown;
  key: string;
  project: string;
  message: unknown;
}

// A tool result the transcript keeps whole, by its handle.
export interface ToolResultHandle {
  id: string;
  tool: string;
  arg: string;
  size: number; // characters
  summary: string;
  ts: string;
  archive: string | null;
  error: boolean;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface SessionDataCommands {
  cv_handoff: Cmd<{ cwd: string; action: string; path?: string; paths?: string[] }, CvHandoffAnswer>;
  cv_session: Cmd<{ cwd: string; action: string; id?: string; app?: string }, CvSessionAnswer>;
  handover_git: Cmd<{ cwd: string; host?: string }, HandoverState>;
  handover_save: Cmd<{ cwd: string; record: string }, HandoverSaved>;
  session_metrics: Cmd<{ id: string }, GatewayRead>;
  session_tool_result: Cmd<{ cwd: string; id: string; host?: string; toolUseId: string }, { text: string; truncated: boolean; source: string }>;
  session_tool_results: Cmd<{ cwd: string; id: string; host?: string }, ToolResultHandle[]>;
  open_url: Cmd<{ url: string }, null>;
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
// End of the rows made from src/command/commands.decl.
