// Code editor files, search and media: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// A file a message names, as the page may show it: the token and version
// let "cloudmedia" serve it without naming the path again.
export interface MediaInfo {
  path: string;
  name: string;
  kind: string;
  size: number;
  token: string;
  v: string;
  pages: number | null;
  aspect: number | null;
  missing: boolean;
  too_large: boolean;
  hidden: string | null; // why it is withheld
  note: string | null;
}

export interface MediaExcerpt {
  path: string;
  name: string;
  kind: string;
  size: number;
  text: string | null;
  truncated: boolean;
  binary: boolean;
  missing: boolean;
  too_large: boolean;
  hidden: string | null;
}

// A file as `code_read` answers it: the leading facts, then exactly one of
// the text with its version token, or why no text was sent. A read at a
// revision has neither `abs`, `mtime_ms`, `size` nor `hash`.
export interface CodeFile {
  path: string;
  abs?: string;
  mtime_ms?: number;
  size?: number;
  text?: string;
  hash?: string; // the version token a save is checked against
  via?: string;
  readonly?: boolean;
  rev?: string;
  eol_unknown?: boolean;
  too_large?: true;
  binary?: true;
  not_utf8?: true;
  refused?: true;
  note?: string; // the companion's refusal, or why the text opens read-only
}

export type SaveAnswer =
  | { ok: true; path: string; hash: string; mtime_ms: number; size: number; via: string }
  | { ok: false; conflict: true; path: string; hash: string; note?: string }
  | { ok: false; unconfirmed: true; path: string; hash: string; note: string };

export interface SearchHit {
  line: number;
  text: string;
  scope: string | null;
  // Context lines: [line number, text].
  before?: [number, string][];
  after?: [number, string][];
  kind?: string;
  snippet?: string[];
  score?: number | null;
}

export interface SearchAnswer {
  ok: true;
  root: string;
  mode: string;
  via: string;
  total: number;
  files: { path: string; hits: SearchHit[] }[];
  notes: string[];
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface CodeCommands {
  answer_page_save: Cmd<{ path: string; text: string }, null>;
  code_dir: Cmd<{ cwd: string; dir: string; host?: string }, { available: boolean; why?: string; entries?: { name: string; dir: boolean }[]; via?: string }>;
  code_read: Cmd<{ cwd: string; path: string; rev?: string; host?: string }, CodeFile>;
  code_stat: Cmd<{ cwd: string; paths: string[]; host?: string }, { path: string; exists: boolean; mtime_ms?: number; size?: number }[]>;
  code_tree: Cmd<{ cwd: string; host?: string }, { files: string[]; truncated: boolean; source: string }>;
  code_write: Cmd<{ cwd: string; path: string; text: string; base: string; host?: string }, SaveAnswer>;
  media_excerpt: Cmd<{ cwd: string; session?: string; path: string; host?: string }, MediaExcerpt>;
  media_info: Cmd<{ cwd: string; session?: string; path: string; host?: string }, MediaInfo>;
  media_open: Cmd<{ cwd: string; session?: string; path: string; reveal: boolean; host?: string }, null>;
  search_run: Cmd<{ cwd: string; mode: "text" | "symbol" | "semantic"; query: string; opts?: { regex?: boolean; case?: boolean; word?: boolean; include?: string }; seq?: number }, SearchAnswer>;
  media_cancel: Cmd<{ token: string; gen: number }, null>;
}

export const code = commandNames<CodeCommands>({
  answer_page_save: 1,
  code_dir: 1,
  code_read: 1,
  code_stat: 1,
  code_tree: 1,
  code_write: 1,
  media_excerpt: 1,
  media_info: 1,
  media_open: 1,
  search_run: 1,
  media_cancel: 1,
});
// End of the rows made from src/command/commands.decl.
