// Stopping and restarting a folder's language servers. The client in the
// page (lsp.ts, loaded with the first editor) hooks in here, so closing a
// file does not load it.
import { invoke } from "../bridge";

export interface Folder {
  cwd: string;
  host?: string | undefined;
}

interface Hooks {
  // The folder's client is dropped: no editor of it is left.
  drop(where: Folder): void;
  // The folder's open files are opened again, each asking for its server.
  reopen(where: Folder): Promise<void>;
}

let hooks: Hooks | undefined;
export function hookServers(h: Hooks): void {
  hooks = h;
}

const args = (w: Folder) => ({ cwd: w.cwd, ...(w.host ? { host: w.host } : {}) });

// The last file of the folder was closed: its servers stop.
export async function stopServers(where: Folder): Promise<void> {
  await invoke("lsp_stop", args(where));
  hooks?.drop(where);
}

// Stop, then open the folder's files again: a server that hung or was
// refused a start (the refusal is remembered for a minute) starts afresh.
export async function restartServers(where: Folder): Promise<void> {
  await invoke("lsp_stop", args(where));
  await hooks?.reopen(where);
}
