// What the bus view reads and does beside the bus snapshot: posting, the
// channel's calls, messages between sessions, people, leases, diaries and
// briefs. Each action settles with what the view shows; a refusal comes back
// as its sentence, never as a rejection the view would have to catch.
import { createSignal } from "solid-js";
import { invoke, sentenceOf } from "../../bridge";
import type { DirectMessage } from "../../bridge/commands/surface";
import type { Diary, FailedDocument, Lease, MembersAnswer } from "../../bridge/commands/bus";
import { openTab } from "../../state/workbench";
import { sessionById } from "../../state/sessions";
import { toast } from "../../state/toasts";
import type { AttachedFile } from "../../state/attachments";
import { companionSentence, postTarget, teamPostOutcome, withFiles } from "../bus";
import { hostsInUse } from "../places";
import { readBus } from "../reads";
import { busState } from "../stores";
import { when } from "./format";

// The project a brief goes to, set from an agent's row.
export const [briefTo, setBriefTo] = createSignal<string | null>(null);

export function openSession(id: string | null | undefined) {
  const s = id ? sessionById(id) : undefined;
  if (s) openTab({ key: `${s.kind === "terminal" ? "terminal" : "chat"}:${s.id}`, kind: s.kind === "terminal" ? "terminal" : "chat", title: s.title, sessionId: s.id });
}

// The team's vault card of a project: where a question or progress note for the people goes.
export function readVaultCard(root: string | undefined) {
  return invoke("cloud_status", { cwd: root }).catch(() => null);
}

export type PostOutcome = { ok: true; said?: string } | { ok: false; error: string };

// A post to the team's vault (signed) or to agents on the bus; files go to
// agents here only, as this computer's paths mean nothing on a host.
export async function postMessage(p: { body: string; to: string; toTeam: boolean; address: string | null; category: "question" | "progress"; root: string | undefined; files: AttachedFile[] }): Promise<PostOutcome> {
  try {
    if (p.toTeam) {
      const a = await invoke("bus_cloud_send_signed", { address: p.address!, message: p.body, category: p.category, projectRoot: p.root ?? "" });
      const out = teamPostOutcome(a);
      return out.ok ? { ok: true, said: out.text } : { ok: false, error: out.text };
    }
    const target = postTarget(p.to, busState().agents, p.root);
    // A refusal rejects; what comes back is the posted messages' ids.
    await invoke("bus_post", { ...target, message: target.host ? p.body : withFiles(p.body, p.files) });
    void readBus();
    return { ok: true };
  } catch (e) {
    return { ok: false, error: sentenceOf(e) };
  }
}

export function readChannelCalls() {
  return invoke("corvex_channel").catch(() => null);
}

export function readDirects() {
  return invoke("direct_messages").catch((): DirectMessage[] => []);
}

export function readMembers() {
  return invoke("members_list").catch((e: unknown): MembersAnswer => ({ ok: false, available: false, error: sentenceOf(e), members: [] }));
}

export function readPresence() {
  return invoke("remote_presence", hostsInUse().length ? { hosts: hostsInUse() } : {}).catch((e: unknown) => ({ ok: false, reason: sentenceOf(e), workers: [] }));
}

// `answered`: the companion answered, granted or not, so the lease list is read again.
export type ClaimSaid = { tone: "ok-text" | "error"; text: string; granted: boolean; answered: boolean };

export async function claimLease(root: string, kind: string, resource: string, minutes: number): Promise<ClaimSaid> {
  try {
    const a = (await invoke("bus_lease_claim", { projectRoot: root, kind, resource, minutes })) as { granted?: boolean; lease?: Record<string, unknown> | null; held_by?: string | null };
    if (a.granted) {
      const until = a.lease && typeof a.lease.expires_at === "string" ? ` until ${when(a.lease.expires_at)}` : "";
      return { tone: "ok-text", text: `Yours${until}: agents leave ${resource.trim()} to you.`, granted: true, answered: true };
    }
    return { tone: "error", text: a.held_by ? `Not granted: ${a.held_by} holds it.` : "Not granted: someone else holds it.", granted: false, answered: true };
  } catch (e) {
    return { tone: "error", text: sentenceOf(e), granted: false, answered: false };
  }
}

export function readLeases(root: string) {
  return invoke("bus_leases", { projectRoot: root }).catch((e: unknown): FailedDocument => ({ ok: false, error: sentenceOf(e) }));
}

export function readDiaries() {
  return invoke("bus_diaries").catch(() => null);
}

export type DiariesAnswer = Awaited<ReturnType<typeof readDiaries>>;
export type { Diary, Lease };

// A lease kept or a refusal is said as a toast, where the release was asked;
// true when the companion answered, so the list is read again.
export async function releaseLease(x: Lease): Promise<boolean> {
  try {
    const released = await invoke("bus_lease_release", { owner: x.owner, lease: x.lease_ref });
    if (!released) toast.error(`${x.owner} kept the lease: Corvex did not release it.`);
    return true;
  } catch (e) {
    toast.error(e);
    return false;
  }
}

export type BriefAnswer = { via: string; text: string; pack: unknown };

export async function sendBrief(cwd: string, task: string, files: AttachedFile[], budget: string): Promise<{ ok: true; answer: BriefAnswer } | { ok: false; error: string }> {
  const n = Number(budget);
  try {
    const a = (await invoke("bus_agent_brief", { cwd, task: withFiles(task, files), ...(budget.trim() && Number.isInteger(n) && n > 0 ? { budget: n } : {}) })) as BriefAnswer;
    return { ok: true, answer: a };
  } catch (e) {
    return { ok: false, error: companionSentence(sentenceOf(e)) };
  }
}
