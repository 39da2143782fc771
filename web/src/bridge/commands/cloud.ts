// Cloud link: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// How one sign-in attempt ended.
// A cloud computer runner command that did not get its answer.
export interface RunnerFailure {
  ok: false;
  code: string; // "not_offered", "not_installed", "invalid_argument", "unknown", ...
  error: string;
}

export interface RunnerAddForm {
  forge: "github" | "gitlab";
  target: string; // owner/repo, or https://host[:port]
  name?: string;
  labels?: string[];
  request_id?: string;
  personal?: boolean;
  team?: string;
}

export type RunnersList =
  | ({ ok: true; available: boolean; runners: Record<string, unknown>[] } & { offer: RunnersOffer })
  // A list whose work failed before it asked carries no offer.
  | (RunnerFailure & { offer?: RunnersOffer });

export interface RunnersOffer {
  list: boolean;
  add: boolean;
  remove: boolean;
}

export interface ConnectEnd {
  status: number | null;
  events: number;
  stderr: string;
  problem: string | null;
}

export type SignOutEnd = "signed_out" | "not_connected" | "pending" | "refused" | "outdated" | "not_installed" | "no_answer" | "failed";

// The organisation's managed configuration as this computer holds it.
export interface ManagedView {
  managed: boolean;
  location: string | null;
  org: string | null;
  url: string | null;
  updates_mode: string | null;
  feed: string | null;
  error: string | null;
  enrollment: boolean; // an enrollment token waits to be used
  held: string | null;
}

// What a vault's sync error says: which limit was hit, how far, and when
// the companion tries again. `limit` and `used` are counts when the
// companion gives numbers, else its own text.
export interface SyncProblem {
  code: string; // "storage_quota_exceeded", "quota_exceeded", "upload_rate_limited", "rate_limited" or "other"
  resource: string | null;
  limit: number | string | null;
  used: number | string | null;
  reset_at: string | null;
  retry_after_s: number | null;
  reason: number | string | null;
  next_step: "wait" | null;
  cloud_code: string | null;
}

export interface SyncVault {
  vault: string;
  vault_id: string | null;
  failures: number;
  pending: number;
  rejected: number;
  last_ok_at: string | null;
  last_sync_at: string | null;
  next_attempt_at: string | null;
  parked: boolean;
  needs_login: boolean;
  error: string | null;
  problem: SyncProblem | null;
}

// The companion's sync as read; refused or not offered (no vaults); or not
// read at all, when `code` "account_changed" says the account changed meanwhile.
export type SyncState =
  | { ok: true; available: true; running: boolean | null; interval_s: number | null; last_pass_at: string | null; vaults: SyncVault[] }
  | { ok: true; available: false; code?: string; error?: string; vaults: [] }
  | { ok: false; available: false; error?: string; code?: string };

// How stopping to share a project ended: unlinked (`removed` "link", or
// "none" when it was not linked), refused by its code, or not known.
export type UnlinkAnswer =
  | {
      ok: true;
      removed: "link" | "none";
      vault: string | null;
      drafts_dropped: number | null;
      link_file: "kept" | "absent" | "removed" | null;
      link_file_reason: "symlink" | "unreadable" | "other_vault" | null;
    }
  | { ok: false; code: string; error?: string | null; main_root?: string | null; unknown?: true }
  | { ok: false; unknown: true; reason: string; code?: undefined };

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface CloudCommands {
  cloud_connect_start: Cmd<{ url?: string; run: number }, ConnectEnd>;
  cloud_metrics_upload: Cmd<{ on: boolean }, null>;
  cloud_runner_add: Cmd<{ form: RunnerAddForm; token?: string }, { ok: true; ack: Record<string, unknown> } | RunnerFailure>;
  cloud_runner_remove: Cmd<{ id: string; request_id?: string }, { ok: true; ack: Record<string, unknown> } | RunnerFailure>;
  cloud_runners_list: Cmd<NoArgs, RunnersList>;
  cloud_sign_out: Cmd<NoArgs, SignOutEnd>;
  cloud_sync_state: Cmd<{ force: boolean }, SyncState>;
  cloud_unlink: Cmd<{ cwd: string }, UnlinkAnswer>;
  cloud_connect_cancel: Cmd<{ run: number }, null>;
  managed_config: Cmd<NoArgs, ManagedView>;
}

export const cloud = commandNames<CloudCommands>({
  cloud_connect_start: 1,
  cloud_metrics_upload: 1,
  cloud_runner_add: 1,
  cloud_runner_remove: 1,
  cloud_runners_list: 1,
  cloud_sign_out: 1,
  cloud_sync_state: 1,
  cloud_unlink: 1,
  cloud_connect_cancel: 1,
  managed_config: 1,
});
// End of the rows made from src/command/commands.decl.
