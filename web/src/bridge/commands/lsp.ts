// Language servers: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface LspOpen {
  state: "ready" | "refused" | "off" | "none";
  lang: string | null;
  note?: string;
}

export type LspDefinition = null | { outside: true } | { path: string; line: number; character: number };

export interface LspDiagnostic {
  line: number;
  character: number;
  end_line: number;
  end_character: number;
  severity: number; // 1 error, 2 warning, 3 information, 4 hint
  message: string;
  source?: string | null;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface LspCommands {
  lsp_change: Cmd<{ cwd: string; path: string; text: string; host?: string }, null>;
  lsp_close: Cmd<{ cwd: string; path: string; host?: string }, null>;
  lsp_definition: Cmd<{ cwd: string; path: string; line: number; character: number; host?: string }, LspDefinition>;
  lsp_hover: Cmd<{ cwd: string; path: string; line: number; character: number; host?: string }, string | null>;
  lsp_open: Cmd<{ cwd: string; path: string; text: string; host?: string }, LspOpen>;
  lsp_stop: Cmd<{ cwd: string; host?: string }, null>;
}

export const lsp = commandNames<LspCommands>({
  lsp_change: 1,
  lsp_close: 1,
  lsp_definition: 1,
  lsp_hover: 1,
  lsp_open: 1,
  lsp_stop: 1,
});
// End of the rows made from src/command/commands.decl.
