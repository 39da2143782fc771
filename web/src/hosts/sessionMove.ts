// Moving sessions with their work: a group of sessions that share one git
// top goes to a host with each Claude Code conversation, and a session on a
// host comes back the same way, its run there ended only once it runs here
// (a pending move back until then). The steps talk to the native side and
// to the sessions' control; the views only show what these answer.
import { invoke, sentenceOf } from "../bridge";
import type { BackPlan, Moved, Preflight } from "../bridge/commands/moves";
import { isUnder } from "../state/paths";
import { sessionById, sessionControl, type Session } from "../state/sessions";
import { hostFolderFor } from "./moves";

export interface Tx {
  cwd: string;
  rcwd: string;
  claude_id: string;
}

import type { TxPlan } from "../bridge/commands/moves";
export type { TxPlan };

// Where a folder under `top` lands under `rcwdTop` on the host.
export function hostPathFor(cwd: string, top: string, rcwdTop: string): string {
  const t = top.replace(/\/+$/, "");
  // A folder git names by another path (a link) lands at the top.
  const rest = cwd === t || !isUnder(cwd, t) ? "" : cwd.slice(t.length);
  return `${rcwdTop.replace(/\/+$/, "")}${rest}`;
}

// The sessions here that live under `top`, each with where it lands.
export function groupOf(list: readonly Session[], top: string, rcwdTop: string): { session: Session; rcwd: string }[] {
  return list
    .filter((s) => !s.host && s.cwd && isUnder(s.cwd, top) && !s.orchestrator)
    .map((session) => ({ session, rcwd: hostPathFor(session.cwd, top, rcwdTop) }));
}

// The conversations that travel with a group: Claude Code's own, by its id.
export function transcriptsOf(group: { session: Session; rcwd: string }[]): Tx[] {
  return group
    .filter((g) => g.session.agent === "claude" && typeof g.session.agentSessionId === "string" && g.session.agentSessionId)
    .map((g) => ({ cwd: g.session.cwd, rcwd: g.rcwd, claude_id: g.session.agentSessionId! }));
}

// What a transcript plan means to the person; `there` is where it goes
// ("the host", "this computer").
export function txLine(plan: TxPlan | null | undefined, there: string): string {
  if (!plan) return "No conversation to carry.";
  switch (plan.plan) {
    case "none":
      return "It has no conversation file yet.";
    case "equal":
      return `${cap(there)} already holds its conversation.`;
    case "new":
      return `Its conversation goes over (${bytes(plan.bytes)}).`;
    case "append":
      return `${cap(there)}'s copy of its conversation gains ${bytes(plan.bytes)}.`;
    case "conflict":
      return `Its conversation on ${there} has lines of its own (${bytes(plan.there)} there, ${bytes(plan.here)} here).`;
  }
}

function cap(s: string): string {
  return s.charAt(0).toUpperCase() + s.slice(1);
}

export function bytes(n: number): string {
  if (n < 1024) return `${n} byte${n === 1 ? "" : "s"}`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / 1024 / 1024).toFixed(1)} MB`;
}

// The plan of the preflight's transcript of one Claude Code session.
export function txOf(p: Preflight, claudeId: string): TxPlan | null {
  const list = Array.isArray(p.transcripts) ? (p.transcripts as (TxPlan & { claude_id?: string })[]) : [];
  return list.find((t) => t.claude_id === claudeId) ?? null;
}

export interface GroupPlan {
  alias: string;
  top: string;
  rcwd: string;
  // The Orchestrator's conversations: only their transcripts move, to its private folder.
  queen: boolean;
  group: { session: Session; rcwd: string }[];
  transcripts: Tx[];
  preflight: Preflight;
}

// The preflight of moving `group` from `top` here to `rcwd` on the host.
export async function planFolder(alias: string, top: string, rcwd: string, group: GroupPlan["group"], queen = false): Promise<GroupPlan> {
  // The Orchestrator's transcripts are all in its own folder, whatever folder a record names.
  const transcripts = queen ? transcriptsOf(group).map((t) => ({ ...t, cwd: top, rcwd })) : transcriptsOf(group);
  const preflight = await invoke("remote_move_preflight", { alias, cwd: top, rcwd, queen, transcripts });
  return { alias, top, rcwd, queen, group, transcripts, preflight };
}

// The preflight of moving the sessions of the folder that holds `cwd`.
export async function planGroup(alias: string, cwd: string, list: readonly Session[]): Promise<GroupPlan> {
  const [found] = await invoke("remote_move_tops", { cwds: [cwd] });
  const top = found ?? cwd;
  const rcwd = hostFolderFor(top);
  return planFolder(alias, top, rcwd, groupOf(list, top, rcwd));
}

export interface Carried {
  moved: Moved;
  landed: { session: Session; to: string }[];
  failed: { session: Session; why: string }[];
}

// Moves a planned group: its sessions stop here first (so their
// conversations are complete), the work and conversations go over, then
// each session runs on the host in its folder there. When the move fails
// they run here again, as they were. A session that does not start on the
// host is named in `failed`; its work is there all the same.
export async function carryGroup(plan: GroupPlan, progress: (say: string) => void = () => {}): Promise<Carried> {
  const control = sessionControl();
  if (!control?.halt || !control.relocate) throw new Error("The sessions cannot be moved from here.");
  // Only the sessions that run now run again at the other end.
  const running = new Set(plan.group.filter((g) => { const s = sessionById(g.session.id); return !!s && s.state !== "ended" && s.state !== "failed" && !s.detached; }).map((g) => g.session.id));
  progress(running.size ? `Stopping ${running.size} session${running.size === 1 ? "" : "s"} here…` : "Moving…");
  for (const id of running) await control.halt(id);
  let moved: Moved;
  try {
    progress(`Moving ${plan.top} to ${plan.alias}…`);
    moved = await invoke("remote_move_group", { alias: plan.alias, cwd: plan.top, rcwd: plan.rcwd, queen: plan.queen, transcripts: plan.transcripts });
  } catch (error) {
    for (const g of plan.group) if (running.has(g.session.id)) await control.relocate(g.session.id, { cwd: g.session.cwd }).catch(() => {});
    throw error;
  }
  const home = moved.home.replace(/\/+$/, "");
  const at = (rcwd: string) => (rcwd === "~" ? home : rcwd.startsWith("~/") ? `${home}${rcwd.slice(1)}` : rcwd);
  const out: Carried = { moved, landed: [], failed: [] };
  for (const g of plan.group) {
    progress(`Starting ${g.session.title} on ${plan.alias}…`);
    try {
      const to = at(g.rcwd);
      // The Orchestrator's folder is no project of the sidebar.
      await control.relocate(g.session.id, { host: plan.alias, cwd: to, homeCwd: g.session.cwd, ...(plan.queen ? {} : { projectRoot: at(plan.rcwd) }), start: running.has(g.session.id) });
      out.landed.push({ session: g.session, to });
    } catch (error) {
      out.failed.push({ session: g.session, why: sentenceOf(error) });
    }
  }
  return out;
}

export async function moveGroup(plan: GroupPlan, progress: (say: string) => void = () => {}): Promise<Moved> {
  const out = await carryGroup(plan, progress);
  if (out.failed.length) throw new Error(`The work moved, but ${out.failed.map((f) => `${f.session.title}: ${f.why}`).join("; ")}`);
  return out.moved;
}

// Where a session on a host goes back to: where it came from, else the
// followed checkout its host folder belongs to.
export function homeFor(s: Session, followed: readonly { alias: string; root: string; remote_root: string }[]): string | null {
  if (typeof s.homeCwd === "string" && s.homeCwd) return s.homeCwd;
  for (const t of followed) {
    if (t.alias === s.host && isUnder(s.cwd, t.remote_root)) return hostPathFor(s.cwd, t.remote_root, t.root);
  }
  return null;
}

export interface BackPlanned {
  id: string;
  alias: string;
  rcwd: string;
  cwd: string;
  claudeId: string | undefined;
  plan: BackPlan;
}

export async function planBack(id: string, cwd: string): Promise<BackPlanned> {
  const s = sessionById(id);
  if (!s?.host) throw new Error("This session runs on this computer already.");
  const claudeId = s.agent === "claude" && s.agentSessionId ? s.agentSessionId : undefined;
  const args = { alias: s.host, rcwd: s.cwd, cwd, ...(claudeId ? { claudeId } : {}) };
  const plan = await invoke("remote_move_back_preflight", args);
  return { id, alias: s.host, rcwd: s.cwd, cwd, claudeId, plan };
}

export type BackOutcome = { moved: Moved; ended: true } | { moved: Moved; ended: false; at: number; why: string };

// Brings a session back: the pending mark first (it keeps the host run's
// record), the conversation and work back, the session running here, and
// only then its run on the host ended. A move that fails gives the session
// its host run again; an end that fails stays pending, for the person to
// end later.
export async function moveBack(b: BackPlanned, progress: (say: string) => void = () => {}): Promise<BackOutcome> {
  const control = sessionControl();
  if (!control?.halt || !control.relocate) throw new Error("The sessions cannot be moved from here.");
  if (b.plan.blocked) throw new Error(b.plan.blocked);
  // This computer's conversation as it was, so that a move back that fails
  // after copying it leaves it as it was.
  const before = b.claudeId ? await invoke("remote_back_tx", { cwd: b.cwd, claudeId: b.claudeId }) : null;
  const at = Number(await invoke("remote_back_mark", { host: b.alias, id: b.id }));
  let moved: Moved;
  try {
    progress(`Bringing ${b.rcwd} back from ${b.alias}…`);
    moved = await invoke("remote_move_back", { alias: b.alias, rcwd: b.rcwd, cwd: b.cwd, ...(b.claudeId ? { claudeId: b.claudeId } : {}) });
  } catch (error) {
    await invoke("remote_back_unmark", { id: b.id, at }).catch(() => {});
    if (b.claudeId) {
      const cut = typeof before === "number" ? before : 0;
      const now = await invoke("remote_back_tx", { cwd: b.cwd, claudeId: b.claudeId, cut }).catch(() => null);
      if (typeof now === "number" && now !== cut) throw new Error(`${sentenceOf(error)} Its conversation here could not be put back as it was.`);
    }
    throw error;
  }
  progress("Starting it here…");
  try {
    await control.halt(b.id);
    await control.relocate(b.id, { cwd: b.cwd });
  } catch (error) {
    // It does not run here: it keeps its run on the host.
    await invoke("remote_back_unmark", { id: b.id, at }).catch(() => {});
    throw new Error(`The work is back, but the session did not start here: ${sentenceOf(error)}`);
  }
  progress(`Ending its run on ${b.alias}…`);
  try {
    await invoke("remote_end_moved", { host: b.alias, id: b.id, at });
    return { moved, ended: true };
  } catch (error) {
    return { moved, ended: false, at, why: sentenceOf(error) };
  }
}
