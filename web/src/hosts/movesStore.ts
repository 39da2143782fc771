// What the moves panel asks of the native side: the sessions brought back
// whose run on the host still waits on the person, the folders to move,
// moving a folder back, and the checkouts host sync follows.
import { invoke, sentenceOf } from "../bridge";
import type { SyncTarget } from "../bridge/commands/moves";

type Waiting = { host: string; id: string; at: number };

// A list that cannot be read is empty, with the sentence why.
export const readBacksPending = (): Promise<{ list: Waiting[]; failed: string | null }> =>
  invoke("remote_back_pending").then(
    (list) => ({ list, failed: null as string | null }),
    (error: unknown) => ({ list: [] as Waiting[], failed: sentenceOf(error) }),
  );

// The git top of each folder; a folder outside any checkout stands for itself.
export const gitTops = (cwds: string[]): Promise<string[]> => invoke("remote_move_tops", { cwds }).then((t) => t.map((x, i) => x ?? cwds[i]!));

export const endMovedRun = (p: Waiting) => invoke("remote_end_moved", { host: p.host, id: p.id, at: p.at });

// The run on the host is left alone and no longer waits on the person.
export const leaveMovedRun = (p: Waiting) => invoke("remote_back_unmark", { id: p.id, at: p.at, forget: true });

export const preflightFolderBack = (t: SyncTarget) => invoke("remote_move_back_preflight", { alias: t.alias, rcwd: t.remote_root, cwd: t.root });
export const moveFolderBack = (t: SyncTarget) => invoke("remote_move_back", { alias: t.alias, rcwd: t.remote_root, cwd: t.root });

export const syncTick = (targets: SyncTarget[], fetch: boolean) => invoke("host_sync_tick", { targets, fetch });
export const bringFromHost = (alias: string, path: string, hostPath: string) => invoke("host_sync_bring", { alias, label: alias, path, hostPath });
export const freshenOnHost = (alias: string, rcwd: string) => invoke("host_sync_freshen", { alias, rcwd });
