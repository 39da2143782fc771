// Agent bus and team messaging: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// A team chat answer: the service's document, or why not.
export type ChatAnswer = { ok: true; doc: Record<string, unknown> } | { ok: false; code: string; error?: string; field?: unknown; policy?: unknown };

// A failed read whose frame answered with a document rather than a refusal.
export interface FailedDocument {
  ok: false;
  error: string;
}

export interface Lease {
  lease_ref: string;
  resource_kind: string;
  resource_ref: string;
  path: string | null;
  owner: string;
  expires_at: string | null;
}

export type LeasesAnswer =
  | { ok: true; offered: true; via: string; leases: Lease[] }
  | { ok: false; offered: boolean; via?: string; error: string };

export interface DiaryEntry {
  type: string; // lower case
  content: string;
  context: string | null;
  at: string;
}

export interface Diary {
  agent_id: string;
  agent_type: string | null;
  project_root: string;
  updated_at: string | null;
  entries: DiaryEntry[]; // newest first
}

export interface Member {
  id: string;
  name: string | null;
  you: boolean;
  email?: string;
  role?: string;
  instances_connected?: number;
}

export interface MembersAnswer {
  ok: boolean;
  available: boolean;
  code?: string | null;
  error?: string;
  members: Member[];
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface BusCommands {
  bus_agent_brief: Cmd<{ cwd: string; task: string; budget?: number }, { via: "cli" | "service"; text: string; pack: unknown }>;
  bus_diaries: Cmd<NoArgs, { ok: true; diaries: Diary[] } | FailedDocument>;
  bus_lease_claim: Cmd<{ projectRoot: string; kind: string; resource: string; minutes: number }, { granted: boolean; lease: Lease | null; held_by: string | null }>;
  bus_lease_release: Cmd<{ owner: string; lease: string }, boolean>;
  bus_leases: Cmd<{ projectRoot: string }, LeasesAnswer | FailedDocument>;
  members_list: Cmd<NoArgs, MembersAnswer>;
  team_chat_get: Cmd<{ kind: string; id?: string; params?: Record<string, unknown> }, ChatAnswer>;
  team_chat_offered: Cmd<NoArgs, { ok: boolean; routes: { kind: string; method: unknown }[]; error?: string }>;
  team_chat_post: Cmd<{ kind: string; body: unknown }, ChatAnswer>;
  team_chat_send_signed: Cmd<{ kind: "post" | "dm"; body: Record<string, unknown> }, ChatAnswer>;
}

export const bus = commandNames<BusCommands>({
  bus_agent_brief: 1,
  bus_diaries: 1,
  bus_lease_claim: 1,
  bus_lease_release: 1,
  bus_leases: 1,
  members_list: 1,
  team_chat_get: 1,
  team_chat_offered: 1,
  team_chat_post: 1,
  team_chat_send_signed: 1,
});
// End of the rows made from src/command/commands.decl.
