// Turn review and edit-overlap guard: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// One turn of a session's review record; counts are null while it runs.
export interface ReviewTurn {
  n: number;
  start: string;
  end: string | null;
  started: number;
  ended: number | null;
  files: number | null; // changed files the agent touched
  add: number | null;
  del: number | null;
  outside: number | null; // changed files the agent did not touch
  touched: string[];
  uncertain: boolean;
}

export interface ReviewIndex {
  id: string;
  root: string;
  host?: string;
  turns: ReviewTurn[];
  base: string | null;
  next: number;
  loose: string[];
}

// One changed file of a turn, as git's raw diff names it.
export interface FileChange {
  path: string;
  status: string; // "A", "D", "M", "T", ...
  add: number;
  del: number;
  binary: boolean;
  special: boolean; // a link or a submodule on either side
  own: boolean; // the agent touched it
}

export type Side = null | { text: string } | { binary: true; size: number } | { too_large: true; size: number };

export interface FileView {
  own: boolean;
  ended: boolean;
  special: boolean;
  unchanged_since: boolean;
  abs: string;
  before: Side;
  after: Side;
  hidden?: string;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface ReviewCommands {
  review_file: Cmd<{ id: string; turn: number; path: string }, FileView>;
  review_files: Cmd<{ id: string; turn: number }, FileChange[]>;
  review_mark: Cmd<{ id: string; cwd: string; phase: "start" | "end"; host?: string }, ReviewTurn | null>;
  review_open_external: Cmd<{ cwd: string; path: string; host?: string }, null>;
  review_project: Cmd<{ cwd: string; host?: string }, ReviewIndex[]>;
  review_reject_file: Cmd<{ id: string; turn: number; path: string; force: boolean }, string>;
  review_tool: Cmd<{ id: string; cwd: string; phase: "start" | "end" | "denied"; toolId: string; host?: string }, null>;
  review_touch: Cmd<{ id: string; cwd: string; paths: string[]; host?: string }, null>;
  review_turns: Cmd<{ id: string; cwd?: string; host?: string }, ReviewIndex & { git?: boolean }>;
  review_undo: Cmd<{ token: string }, string>;
}

export const review = commandNames<ReviewCommands>({
  review_file: 1,
  review_files: 1,
  review_mark: 1,
  review_open_external: 1,
  review_project: 1,
  review_reject_file: 1,
  review_tool: 1,
  review_touch: 1,
  review_turns: 1,
  review_undo: 1,
});
// End of the rows made from src/command/commands.decl.
