// What the bus view works out beside the bus's own state (state/bus.ts):
// the projects it follows, files with a message, team chat's channels, the
// companion's sentences, post targets and diary lines.

import type { Diary } from "../bridge/commands/bus";
import type { AgentRow } from "../state/bus";

export {
  type Activity,
  type AgentRow,
  type BusAction,
  type BusMessage,
  type BusState,
  type ChannelDoc,
  type HostRead,
  ACTIVITY_KEPT,
  MESSAGES_KEPT,
  busReduce,
  emptyBus,
  mergeMessages,
  messageOfEvent,
} from "../state/bus";

// The projects a bus view follows: the folders of the sessions in view,
// at most six (the native watch follows no more), in the order given,
// without repeats.
export const WATCH_MAX = 6;

export function watchRoots(folders: readonly (string | undefined | null)[]): string[] {
  const out: string[] = [];
  for (const f of folders) {
    if (!f || out.includes(f)) continue;
    out.push(f);
    if (out.length === WATCH_MAX) break;
  }
  return out;
}

function textOf(v: unknown): string {
  return typeof v === "string" ? v : "";
}

// Files that go with a message to the agents: the agents on the bus read
// paths, so the message names each file the checks let through.
export function withFiles(message: string, files: readonly { path: string; name: string; size: number; dir: boolean }[]): string {
  if (!files.length) return message;
  const mb = (n: number) => `${(n / 1_048_576).toFixed(1)} MB`;
  const lines = files.map((f) => `- ${f.path}${f.dir ? " (folder)" : ` (${mb(f.size)})`}`);
  return `${message.trimEnd()}\n\nFiles:\n${lines.join("\n")}`;
}

export interface ChatChannel {
  id: string;
  name: string;
  direct: boolean;
}

// The team's channels and direct conversations, as "chat.channels" lists
// them; a direct one is named by the people in it.
export function chatChannels(doc: unknown, names: ReadonlyMap<string, string> = new Map()): ChatChannel[] {
  const o = doc && typeof doc === "object" && !Array.isArray(doc) ? (doc as Record<string, unknown>) : {};
  const raw = [o.channels, o.items, o.dms, o.direct].flatMap((v) => (Array.isArray(v) ? v : []));
  const out: ChatChannel[] = [];
  for (const c of raw) {
    if (!c || typeof c !== "object") continue;
    const r = c as Record<string, unknown>;
    const id = textOf(r.id) || textOf(r.channel_id);
    if (!id || out.some((x) => x.id === id)) continue;
    const kind = (textOf(r.kind) || textOf(r.type)).toLowerCase();
    const members = Array.isArray(r.members) ? r.members.map((m) => (typeof m === "string" ? m : m && typeof m === "object" ? textOf((m as Record<string, unknown>).id) : "")).filter(Boolean) : [];
    const direct = kind === "dm" || kind === "direct" || r.is_dm === true || (members.length > 0 && !textOf(r.name));
    const named = textOf(r.name) || textOf(r.title);
    const people = members.map((m) => names.get(m) ?? m).join(", ");
    out.push({ id, name: direct ? named || people || id : named || id, direct });
  }
  return out;
}

// The conversation a direct message opened, from the team's answer.
export function openedChannel(doc: unknown): string | null {
  if (!doc || typeof doc !== "object") return null;
  const o = doc as Record<string, unknown>;
  for (const v of [o.channel_id, o.conversation_id, o.dm_id, o.id]) if (typeof v === "string" && v) return v;
  for (const k of ["channel", "conversation", "dm", "message"]) {
    const inner = o[k];
    if (inner && typeof inner === "object") {
      const found = openedChannel(inner);
      if (found) return found;
    }
  }
  return null;
}

// A refusal the companion printed as its error document reads as its
// message; any other text is shown as it came.
export function companionSentence(text: string): string {
  const t = text.trim();
  if (!t.startsWith("{")) return text;
  try {
    const doc = JSON.parse(t) as { error?: { message?: unknown; code?: unknown } | string; message?: unknown };
    const e = doc.error;
    if (e && typeof e === "object" && typeof e.message === "string" && e.message.trim()) return e.message.trim();
    if (typeof e === "string" && e.trim()) return e.trim();
    if (typeof doc.message === "string" && doc.message.trim()) return doc.message.trim();
  } catch {
    // Not a document: the text is the sentence.
  }
  return text;
}

// The bus address of a project's team vault ("#workspace/vault"), from the
// project's cloud status, or null when the project is not shared with one.
export function vaultAddress(card: { ok?: boolean; workspace?: unknown; project?: { shared?: boolean; vault?: string | null } | null } | null | undefined): string | null {
  const name = /^[A-Za-z0-9][A-Za-z0-9._-]{0,63}$/;
  const workspace = typeof card?.workspace === "string" ? card.workspace.trim() : "";
  const vault = card?.project?.shared && typeof card.project.vault === "string" ? card.project.vault.trim() : "";
  return card?.ok !== false && name.test(workspace) && name.test(vault) ? `#${workspace}/${vault}` : null;
}

// What a post to the team's vault came to, in a sentence.
export function teamPostOutcome(a: unknown): { ok: boolean; text: string } {
  const o = a && typeof a === "object" && !Array.isArray(a) ? (a as Record<string, unknown>) : {};
  if (o.ok === false) return { ok: false, text: typeof o.error === "string" && o.error ? o.error : `Your team's Corvex refused the message (${typeof o.code === "string" ? o.code : "no reason given"}).` };
  const cloud = o.cloud && typeof o.cloud === "object" ? (o.cloud as Record<string, unknown>) : null;
  const state = cloud && typeof cloud.state === "string" ? cloud.state : null;
  if (state && state !== "sent" && state !== "delivered") return { ok: true, text: `Your team gets it once Corvex reaches the cloud (${state}).` };
  if (typeof o.note === "string" && o.note) return { ok: true, text: `Posted. ${o.note}` };
  return { ok: true, text: "Posted to your team." };
}

// Whom a post goes to, as the post's field names it: every agent here, an
// agent here, or an agent on a host (with the project it works in there).
export type PostTarget = { to: string[]; host?: string; projectRoot?: string };

const ON = "@@";

export function targetValue(a: AgentRow): string {
  return a.machine ? `${a.agent_id}${ON}${a.machine}` : a.agent_id;
}

export function postTarget(value: string, agents: readonly AgentRow[], localRoot: string | undefined): PostTarget {
  if (!value) return localRoot ? { to: [], projectRoot: localRoot } : { to: [] };
  const at = value.lastIndexOf(ON);
  if (at > 0) {
    const id = value.slice(0, at);
    const host = value.slice(at + ON.length);
    const agent = agents.find((a) => a.agent_id === id && a.machine === host);
    const root = typeof agent?.project_root === "string" && agent.project_root ? agent.project_root : undefined;
    return root ? { to: [id], host, projectRoot: root } : { to: [id], host };
  }
  return localRoot ? { to: [value], projectRoot: localRoot } : { to: [value] };
}

// One diary as its row says it: whose, when last written, and its newest entry.
export function diaryLine(d: Diary): { who: string; at: string | null; summary: string } {
  const newest = d.entries[0];
  return {
    who: d.agent_type ? `${d.agent_id} (${d.agent_type})` : d.agent_id,
    at: d.updated_at ?? newest?.at ?? null,
    summary: newest ? `${newest.type}: ${newest.content}` : "",
  };
}
