// Context gateway attachment, hooks and policy layers: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Cmd, type CompanionDoc, type NoArgs, type Offered } from "../types";

// The companion on this computer: found, old, missing, or not to be told.
export interface LocalStatus {
  state: "ok" | "old" | "missing" | "unknown";
  version: string | null;
  need: string; // the least version this app works with
  pin: string; // the version its installer puts in
  reason: string | null;
  path: string | null;
}

export interface UsageToday {
  ok: boolean;
  error: string | null;
  date: string;
  input: number | null;
  saved: number | null;
  commands: number | null;
  usd: string | null;
  source: string | null;
}

export interface UsageWaste {
  kind: "reread" | "failing";
  target: string;
  count: number;
  ts: string;
}

// What the companion's tools did in one session, read from its transcript.
export interface SessionUsage {
  found: boolean;
  reads: number;
  searches: number;
  shell: number;
  recalls: number;
  edits: number;
  other: number;
  kept_out: number;
  all_calls: number;
  saved: number | null;
  original: number | null;
  cv_ids: string[];
  waste: UsageWaste[];
  stats: "" | "ok" | "unsupported" | "none";
  stats_why: string | null;
}

// One part of a session's attachment: on or off, and the sentence why.
export interface AttachPart {
  on: boolean;
  value: string;
  why: string;
  retry: boolean;
}

export interface AttachReport {
  agent: string;
  mode: "hybrid" | "replace";
  mode_why: string;
  session_id: string;
  mcp: AttachPart;
  hooks: AttachPart;
  governor: AttachPart;
  proxy: AttachPart;
  calls: AttachPart | null;
  drift: string | null;
}

export type PolicyLayers = Offered & { caps: { layers: boolean; change: boolean; history: boolean } };
export type PolicyChange = CompanionDoc | { applied: null; unconfirmed: true; level: string; op: string };

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface AttachCommands {
  corvex_local_install: Cmd<{ job: string }, never>;
  corvex_local_status: Cmd<NoArgs, LocalStatus>;
  corvex_mode_offer: Cmd<{ cwd: string }, { replace: boolean; why: string }>;
  corvex_today: Cmd<{ date: string }, UsageToday>;
  corvex_usage: Cmd<{ cwd: string; id: string; key: string; known: string[]; host?: string }, SessionUsage>;
  policy_change: Cmd<{ cwd: string; level: string; expectedRevision: string; op: string; rule: unknown }, PolicyChange>;
  policy_history: Cmd<{ cwd: string }, Offered>;
  policy_layers: Cmd<{ cwd: string }, PolicyLayers>;
  corvex_attach: Cmd<{ id: string }, AttachReport | null>;
}

export const attach = commandNames<AttachCommands>({
  corvex_local_install: 1,
  corvex_local_status: 1,
  corvex_mode_offer: 1,
  corvex_today: 1,
  corvex_usage: 1,
  policy_change: 1,
  policy_history: 1,
  policy_layers: 1,
  corvex_attach: 1,
});
// End of the rows made from src/command/commands.decl.
