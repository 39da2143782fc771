// Session launch and terminals: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface TerminalsCommands {
  claude_version: Cmd<NoArgs, unknown>;
  git_origin: Cmd<Args, unknown>;
  iterm_profile: Cmd<NoArgs, unknown>;
  kill_pty: Cmd<Args, unknown>;
  quiet_sessions: Cmd<Args, unknown>;
  refresh_session_settings: Cmd<Args, unknown>;
  sccache_status: Cmd<NoArgs, unknown>;
  share_give_id: Cmd<Args, unknown>;
  share_identity: Cmd<Args, unknown>;
  spawn_session: Cmd<Args, unknown>;
  detach_pty: Cmd<Args, unknown>;
  load_avatar: Cmd<Args, unknown>;
  load_workspace: Cmd<Args, unknown>;
  mac_pool_folder: Cmd<Args, unknown>;
  queen_forget_conversation: Cmd<Args, unknown>;
  queen_sweep_conversation_configs: Cmd<Args, unknown>;
  resize_pty: Cmd<Args, unknown>;
  reveal: Cmd<Args, unknown>;
  save_attachment: Cmd<Args, unknown>;
  save_avatar: Cmd<Args, unknown>;
  save_workspace: Cmd<Args, unknown>;
  session_name: Cmd<Args, unknown>;
  support_mail: Cmd<Args, unknown>;
  write_pty: Cmd<Args, unknown>;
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
