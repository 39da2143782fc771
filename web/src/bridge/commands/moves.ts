// Moving work between computer and hosts: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface MovesCommands {
  host_sync_bring: Cmd<Args, unknown>;
  host_sync_freshen: Cmd<Args, unknown>;
  host_sync_tick: Cmd<Args, unknown>;
  remote_back_mark: Cmd<Args, unknown>;
  remote_back_pending: Cmd<NoArgs, unknown>;
  remote_back_tx: Cmd<Args, unknown>;
  remote_back_unmark: Cmd<Args, unknown>;
  remote_end_moved: Cmd<Args, unknown>;
  remote_move_back: Cmd<Args, unknown>;
  remote_move_back_preflight: Cmd<Args, unknown>;
  remote_move_group: Cmd<Args, unknown>;
  remote_move_preflight: Cmd<Args, unknown>;
  remote_move_tops: Cmd<Args, unknown>;
}

export const moves = commandNames<MovesCommands>({
  host_sync_bring: 1,
  host_sync_freshen: 1,
  host_sync_tick: 1,
  remote_back_mark: 1,
  remote_back_pending: 1,
  remote_back_tx: 1,
  remote_back_unmark: 1,
  remote_end_moved: 1,
  remote_move_back: 1,
  remote_move_back_preflight: 1,
  remote_move_group: 1,
  remote_move_preflight: 1,
  remote_move_tops: 1,
});
