// Moving every session of this computer, and the Orchestrator's
// conversations, to one host: the person's "Move everything" and the
// Orchestrator's own both plan and carry it out here. Each folder's sessions
// finish their turns, the folder's commits and uncommitted work go over
// exactly with their Claude Code transcripts, and each session starts again
// on the host under the same id, continuing its conversation. What could
// not move says why.
import { invoke, sentenceOf } from "../bridge";
import { needs } from "../state/needs";
import { type MoveOutcome, type Stay, moveLine, setMoveLine, turnsDone } from "../state/moves";
import { type Session, sessionById, sessions } from "../state/sessions";
import { follow, followed, hostFolderFor, saveFollowed } from "./moves";
import { carryGroup, hostPathFor, planFolder, type GroupPlan } from "./sessionMove";

export { type MoveOutcome, type Stay, moveLine, turnsDone };

// The Orchestrator's private folder on a host (no git there).
export const QUEEN_HOST_FOLDER = "~/corvex-orchestrator";

// What would move: each folder's group with its preflight (the
// Orchestrator's conversations last, as a group of their own), the folders
// whose preflight could not be had, and the sessions that stay, with why.
export interface EverythingPlan {
  alias: string;
  groups: GroupPlan[];
  refused: { top: string; why: string; sessions: Session[] }[];
  stays: Stay[];
}

const busy = (s: Session | undefined) => Boolean(s && (s.state === "working" || s.state === "starting"));
const waitsOnPerson = (s: Session) => needs.items.some((n) => n.sessionId === s.id && (n.kind === "permission" || n.kind === "question"));

export interface PlanOptions {
  // Sessions left out of this move (the conversation that asked for it,
  // which is still in its turn); they are listed as staying with `why`.
  later?: { ids: string[]; why: string };
  only?: string[]; // move only these sessions
}

// Why a live session here cannot go, or null when it can.
function whyItStays(s: Session, opts: PlanOptions): string | null {
  if (s.kind === "acp") return "Sessions on an Agent Client Protocol agent run only on this computer.";
  if (s.kind === "terminal" && s.agent !== "claude" && s.agent !== "shell") return `${s.agent} in a terminal starts only on this computer; start it again on the host.`;
  if (opts.later?.ids.includes(s.id)) return opts.later.why;
  if (waitsOnPerson(s)) return "It waits on the person's answer or approval; answer it first.";
  return null;
}

const stay = (s: Session, why: string): Stay => ({ session: s.title, key: s.id, why });

// The Orchestrator's conversations here, planned as the group of its own folder.
export async function planOrchestrator(alias: string, queens: readonly Session[]): Promise<GroupPlan | Stay[]> {
  const state = (await invoke("queen_vault_state", {}).catch(() => null)) as { folder?: unknown } | null;
  const dir = typeof state?.folder === "string" && state.folder ? state.folder : "";
  if (!dir) return queens.map((q) => stay(q, "The Orchestrator's folder on this computer is not known yet; nothing of it moved."));
  return planFolder(alias, dir, QUEEN_HOST_FOLDER, queens.map((session) => ({ session, rcwd: QUEEN_HOST_FOLDER })), true);
}

export async function planEverything(alias: string, opts: PlanOptions = {}): Promise<EverythingPlan> {
  const plan: EverythingPlan = { alias, groups: [], refused: [], stays: [] };
  const here = sessions.list.filter((s) => !s.host && s.state !== "ended" && (!opts.only || opts.only.includes(s.id)));
  const go: Session[] = [];
  for (const s of here) {
    const why = whyItStays(s, opts);
    if (why) plan.stays.push(stay(s, why));
    else go.push(s);
  }
  const workers = go.filter((s) => !s.orchestrator);
  const queens = go.filter((s) => s.orchestrator);
  const tops = workers.length ? await invoke("remote_move_tops", { cwds: workers.map((s) => s.cwd) }) : [];
  const byTop = new Map<string, Session[]>();
  workers.forEach((s, i) => {
    const top = tops[i] ?? s.cwd;
    byTop.set(top, [...(byTop.get(top) ?? []), s]);
  });
  for (const [top, list] of byTop) {
    const rcwd = hostFolderFor(top);
    try {
      plan.groups.push(await planFolder(alias, top, rcwd, list.map((session) => ({ session, rcwd: hostPathFor(session.cwd, top, rcwd) }))));
    } catch (error) {
      plan.refused.push({ top, why: sentenceOf(error), sessions: list });
    }
  }
  if (queens.length) {
    try {
      const q = await planOrchestrator(alias, queens);
      if (Array.isArray(q)) plan.stays.push(...q);
      else plan.groups.push(q);
    } catch (error) {
      plan.refused.push({ top: "the Orchestrator's folder", why: sentenceOf(error), sessions: queens });
    }
  }
  return plan;
}

export interface CarryOptions {
  expired?: AbortSignal;
  // The person stops the waiting: sessions still in a turn stop there and go.
  now?: AbortSignal;
  waiting?: (yes: boolean) => void;
  progress?: (line: string) => void;
  // Each folder's outcome as soon as it is known.
  settled?: (top: string, outcome: MoveOutcome["folders"][number]) => void;
}

// Carries out a plan: the turns of every session that goes end first, then
// folder by folder the work, the conversations and the sessions go over. A
// folder that cannot go keeps its sessions here, each with why.
export async function carryOut(plan: EverythingPlan, opts: CarryOptions = {}): Promise<MoveOutcome> {
  const alias = plan.alias;
  const say = (line: string) => {
    setMoveLine(`Moving to ${alias}: ${line}`);
    opts.progress?.(line);
  };
  const out: MoveOutcome = { host: alias, moved: [], not_moved: [...plan.stays], folders: [] };
  const fail = (top: string, to: string, list: readonly Session[], why: string) => {
    const f = { folder: top, to, why };
    out.folders.push(f);
    opts.settled?.(top, f);
    for (const s of list) out.not_moved.push(stay(s, why));
  };
  try {
    for (const r of plan.refused) fail(r.top, "", r.sessions, r.why);
    const ready: GroupPlan[] = [];
    for (const g of plan.groups) {
      if (g.preflight.blocked) fail(g.top, g.rcwd, g.group.map((x) => x.session), g.preflight.blocked);
      else ready.push(g);
    }
    const ids = ready.flatMap((g) => g.group.map((x) => x.session.id));
    if (!ids.length) return out;
    if (ids.some((id) => busy(sessionById(id)))) {
      say("Waiting for the sessions to finish their turns…");
      opts.waiting?.(true);
      try {
        await turnsDone(ids, opts.expired, opts.now);
      } finally {
        opts.waiting?.(false);
      }
    }
    for (const g of ready) {
      say(g.queen ? "Moving the Orchestrator's conversations…" : `Moving ${g.top}…`);
      let carried;
      try {
        carried = await carryGroup(g, say);
      } catch (error) {
        fail(g.top, g.rcwd, g.group.map((x) => x.session), sentenceOf(error));
        continue;
      }
      const f = { folder: g.top, to: carried.moved.rcwd, pushed: carried.moved.pushed, applied: carried.moved.applied, transcript_bytes: carried.moved.transcript_bytes };
      out.folders.push(f);
      opts.settled?.(g.top, f);
      if (!g.queen) saveFollowed(follow(followed(), { alias, label: alias, root: g.top, remote_root: carried.moved.rcwd }));
      for (const l of carried.landed) out.moved.push({ session: l.session.title, key: l.session.id, to: l.to });
      for (const f of carried.failed) out.not_moved.push(stay(f.session, `Its work is on ${alias}, but it did not start there: ${f.why}`));
    }
    return out;
  } finally {
    setMoveLine("");
  }
}

export async function moveEverything(alias: string, opts: PlanOptions & CarryOptions = {}): Promise<MoveOutcome> {
  return carryOut(await planEverything(alias, opts), opts);
}
