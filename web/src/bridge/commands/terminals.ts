// Session launch and terminals: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// What `spawn_session` reads; optional members count only when given.
export interface SpawnArgs {
  id: string;
  kind: string; // "claude", "shell", or an agent id run in a plain terminal
  cwd: string;
  resume: boolean;
  cols: number;
  rows: number;
  claudeSessionId?: string;
  prompt?: string;
  queen?: boolean;
  role?: string;
  model?: string;
  effort?: string;
  permission?: string;
  corvexMode?: string;
  person?: boolean;
  balance?: boolean;
  host?: string;
  branch?: string;
  shell?: string;
  replay?: boolean;
  tui?: string;
  stream?: boolean;
  queenAsk?: boolean;
  queenVault?: string;
  cloudConnect?: boolean;
  shareConsent?: string;
  modelSource?: string;
  spawnedBy?: string;
  login?: string;
  instanceAction?: string;
  solo?: boolean;
  task?: number;
  onMac?: string;
}

// A terminal profile imported from another terminal's settings: colours as
// "#rrggbb" or null.
export interface ItermProfile {
  name: string;
  fontFamily: string;
  fontPs: string;
  fontSize: number;
  foreground: string | null;
  background: string | null;
  cursor: string | null;
  cursorText: string | null;
  selection: string | null;
  selectedText: string | null;
  ansi: (string | null)[];
  leftOption: "normal" | "meta" | "esc";
  rightOption: "normal" | "meta" | "esc";
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface TerminalsCommands {
  claude_version: Cmd<NoArgs, string>;
  git_origin: Cmd<{ root: string }, string>;
  iterm_profile: Cmd<NoArgs, ItermProfile>;
  kill_pty: Cmd<{ id: string; host?: string; queen?: boolean }, null>;
  quiet_sessions: Cmd<{ sessions: { id: string; companion: string | null }[] }, string[]>;
  refresh_session_settings: Cmd<NoArgs, null>;
  sccache_status: Cmd<NoArgs, { found: boolean; hint: string }>;
  share_give_id: Cmd<{ root: string }, null>;
  share_identity: Cmd<{ root: string }, boolean>;
  spawn_session: Cmd<SpawnArgs, number>;
  detach_pty: Cmd<{ id: string }, null>;
  load_avatar: Cmd<NoArgs, string | null>;
  load_workspace: Cmd<NoArgs, string>;
  mac_pool_folder: Cmd<{ cwd: string }, string | null>;
  queen_forget_conversation: Cmd<{ session: string }, null>;
  queen_sweep_conversation_configs: Cmd<{ keep: string[] }, number>;
  resize_pty: Cmd<{ id: string; cols: number; rows: number }, null>;
  reveal: Cmd<{ path: string }, null>;
  save_attachment: Cmd<{ name: string; data: string }, import("./surface").AttachedFile>;
  save_avatar: Cmd<{ data?: string }, null>;
  save_workspace: Cmd<{ json: string }, null>;
  session_name: Cmd<{ id: string; name: string }, null>;
  support_mail: Cmd<NoArgs, null>;
  write_pty: Cmd<{ id: string; data: string }, null>;
}

export const terminals = commandNames<TerminalsCommands>({
  claude_version: 1,
  git_origin: 1,
  iterm_profile: 1,
  kill_pty: 1,
  quiet_sessions: 1,
  refresh_session_settings: 1,
  sccache_status: 1,
  share_give_id: 1,
  share_identity: 1,
  spawn_session: 1,
  detach_pty: 1,
  load_avatar: 1,
  load_workspace: 1,
  mac_pool_folder: 1,
  queen_forget_conversation: 1,
  queen_sweep_conversation_configs: 1,
  resize_pty: 1,
  reveal: 1,
  save_attachment: 1,
  save_avatar: 1,
  save_workspace: 1,
  session_name: 1,
  support_mail: 1,
  write_pty: 1,
});
// End of the rows made from src/command/commands.decl.
