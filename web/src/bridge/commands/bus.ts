// Agent bus and team messaging: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed where a view reads them.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

// A team chat answer: the service's document, or why not.
export type ChatAnswer = { ok: true; doc: Record<string, unknown> } | { ok: false; code: string; error?: string; field?: unknown; policy?: unknown };

export interface BusCommands {
  bus_agent_brief: Cmd<{ cwd: string; task: string; budget?: number }, unknown>;
  bus_diaries: Cmd<NoArgs, unknown>;
  bus_lease_claim: Cmd<{ projectRoot: string; kind: string; resource: string; minutes: number }, unknown>;
  bus_lease_release: Cmd<{ owner: string; lease: string }, unknown>;
  bus_leases: Cmd<{ projectRoot: string }, unknown>;
  members_list: Cmd<NoArgs, unknown>;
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
