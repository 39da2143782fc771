// Moving every session of this computer, and the Orchestrator's
// conversations, to one host: each folder's sessions finish their turns,
// the folder's commits and uncommitted work go over exactly with their
// Claude Code transcripts, and each session starts again on the host under
// the same id, continuing its conversation. What could not move says why.
import { createEffect, createRoot, createSignal } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import type { GroupArgs } from "../bridge/commands/moves";
import { needs } from "../state/needs";
import { projects, setProjects } from "../state/projects";
import { type Session, patchSession, sessionById, sessionControl, sessions } from "../state/sessions";
import { follow, followed, hostFolderFor, saveFollowed } from "./moves";

// The Orchestrator's private folder on a host (no git there).
export const QUEEN_HOST_FOLDER = "~/corvex-orchestrator";

export interface MoveOutcome {
  host: string;
  moved: { session: string; key: string; to: string }[];
  not_moved: { session: string; key: string; why: string }[];
  folders: { folder: string; to: string; pushed?: boolean; applied?: boolean; why?: string }[];
}

// What a move under way is doing, for the views that show it.
const [moveLine, setMoveLine] = createSignal("");
export { moveLine };

const busy = (s: Session | undefined) => Boolean(s && (s.state === "working" || s.state === "starting"));
const waitsOnPerson = (s: Session) => needs.items.some((n) => n.sessionId === s.id && (n.kind === "permission" || n.kind === "question"));

// Resolves once none of `ids` is in a turn; rejects when `expired` fires.
export function turnsDone(ids: readonly string[], expired?: AbortSignal): Promise<void> {
  if (!ids.some((id) => busy(sessionById(id)))) return Promise.resolve();
  return new Promise((resolve, reject) => {
    createRoot((dispose) => {
      const stop = (ok: boolean) => {
        dispose();
        expired?.removeEventListener("abort", onAbort);
        if (ok) resolve();
        else reject(new Error("The move stopped: the sessions were still in their turns when the time ran out. Nothing more was moved."));
      };
      const onAbort = () => stop(false);
      expired?.addEventListener("abort", onAbort);
      createEffect(() => {
        if (!ids.some((id) => busy(sessionById(id)))) queueMicrotask(() => stop(true));
      });
    });
  });
}

// The folder below `top` that `dir` is, on the host under `rtop`.
export function hostPath(dir: string, top: string, rtop: string): string {
  const d = dir.replace(/\/+$/, "");
  const t = top.replace(/\/+$/, "");
  if (d === t) return rtop;
  return d.startsWith(`${t}/`) ? `${rtop}/${d.slice(t.length + 1)}` : rtop;
}

const dirOf = (s: Session) => s.worktree ?? s.cwd;

function transcriptsOf(list: readonly Session[], top: string, rtop: string, queen: boolean): GroupArgs["transcripts"] {
  return list
    .filter((s) => s.agentSessionId && s.agent === "claude")
    .map((s) => (queen ? { cwd: top, rcwd: rtop, claude_id: s.agentSessionId! } : { cwd: dirOf(s), rcwd: hostPath(dirOf(s), top, rtop), claude_id: s.agentSessionId! }));
}

// Ends the session here and starts it on the host, same id, same conversation.
async function resumeThere(s: Session, alias: string, top: string, rtop: string): Promise<string> {
  try {
    await invoke("kill_pty", { id: s.id, ...(s.orchestrator ? { queen: true } : {}) });
  } catch {
    // Already ended here: it starts on the host all the same.
  }
  const to = hostPath(dirOf(s), top, rtop);
  patchSession(s.id, {
    host: alias,
    cwd: hostPath(s.cwd, top, rtop),
    ...(s.projectRoot ? { projectRoot: hostPath(s.projectRoot, top, rtop) } : {}),
    ...(s.worktree ? { worktree: to } : {}),
    state: "ended",
  });
  // Its project on the host stands in the sidebar like the one it left.
  const root = sessionById(s.id)?.projectRoot;
  if (root && !projects.list.some((p) => p.root === root && p.host === alias)) {
    const name = root.replace(/\/+$/, "").split("/").pop() || root;
    setProjects("list", (l) => [...l, { root, name, host: alias }]);
  }
  await sessionControl()?.restart(s.id);
  return to;
}

export interface MoveOptions {
  expired?: AbortSignal;
  // Sessions left out of this move (the conversation that asked for it,
  // which is still in its turn); they are listed as not moved with `why`.
  later?: { ids: string[]; why: string };
  only?: string[]; // move only these sessions
  progress?: (line: string) => void;
}

// Moves one folder's sessions: preflight, the move, then each session again on the host.
async function moveGroup(alias: string, top: string, rtop: string, list: Session[], queen: boolean, out: MoveOutcome): Promise<void> {
  const args: GroupArgs = { alias, cwd: top, rcwd: rtop, queen, transcripts: transcriptsOf(list, top, rtop, queen) };
  const fail = (why: string) => {
    out.folders.push({ folder: top, to: rtop, why });
    for (const s of list) out.not_moved.push({ session: s.title, key: s.id, why });
  };
  let plan;
  try {
    plan = await invoke("remote_move_preflight", args);
  } catch (error) {
    return fail(sentenceOf(error));
  }
  if (plan.blocked) return fail(plan.blocked);
  let moved;
  try {
    moved = await invoke("remote_move_group", args);
  } catch (error) {
    return fail(sentenceOf(error));
  }
  out.folders.push({ folder: top, to: moved.rcwd, pushed: moved.pushed, applied: moved.applied });
  if (!queen) saveFollowed(follow(followed(), { alias, label: alias, root: top, remote_root: moved.rcwd }));
  for (const s of list) {
    try {
      out.moved.push({ session: s.title, key: s.id, to: await resumeThere(s, alias, top, moved.rcwd) });
    } catch (error) {
      out.not_moved.push({ session: s.title, key: s.id, why: `Its work is on ${alias}, but it did not start there: ${sentenceOf(error)}` });
    }
  }
}

export async function moveEverything(alias: string, opts: MoveOptions = {}): Promise<MoveOutcome> {
  const said = opts.progress;
  opts = { ...opts, progress: (line) => { setMoveLine(`Moving to ${alias}: ${line}`); said?.(line); } };
  try {
    return await moveAllTo(alias, opts);
  } finally {
    setMoveLine("");
  }
}

async function moveAllTo(alias: string, opts: MoveOptions): Promise<MoveOutcome> {
  const out: MoveOutcome = { host: alias, moved: [], not_moved: [], folders: [] };
  const later = new Set(opts.later?.ids ?? []);
  const here = sessions.list.filter((s) => !s.host && s.state !== "ended" && (!opts.only || opts.only.includes(s.id)));
  const go: Session[] = [];
  for (const s of here) {
    if (s.kind === "acp") out.not_moved.push({ session: s.title, key: s.id, why: "Sessions on an Agent Client Protocol agent run only on this computer." });
    else if (s.kind === "terminal" && s.agent !== "claude" && s.agent !== "shell") out.not_moved.push({ session: s.title, key: s.id, why: `${s.agent} in a terminal starts only on this computer; start it again on the host.` });
    else if (later.has(s.id)) out.not_moved.push({ session: s.title, key: s.id, why: opts.later!.why });
    else if (waitsOnPerson(s)) out.not_moved.push({ session: s.title, key: s.id, why: "It waits on the person's answer or approval; answer it first." });
    else go.push(s);
  }
  if (!go.length) return out;
  opts.progress?.("Waiting for the sessions to finish their turns…");
  await turnsDone(go.map((s) => s.id), opts.expired);
  const workers = go.filter((s) => !s.orchestrator);
  const queens = go.filter((s) => s.orchestrator);
  const tops = workers.length ? await invoke("remote_move_tops", { cwds: workers.map(dirOf) }) : [];
  const groups = new Map<string, Session[]>();
  workers.forEach((s, i) => {
    const top = tops[i] ?? dirOf(s);
    groups.set(top, [...(groups.get(top) ?? []), s]);
  });
  for (const [top, list] of groups) {
    opts.progress?.(`Moving ${top}…`);
    await moveGroup(alias, top, hostFolderFor(top), list, false, out);
  }
  if (queens.length) {
    // Its conversations work in the Orchestrator's own folder, whatever their record says.
    const state = (await invoke("queen_vault_state", {}).catch(() => null)) as { folder?: unknown } | null;
    const dir = typeof state?.folder === "string" && state.folder ? state.folder : "";
    if (!dir) for (const q of queens) out.not_moved.push({ session: q.title, key: q.id, why: "The Orchestrator's folder on this computer is not known yet; nothing of it moved." });
    else {
      opts.progress?.("Moving the Orchestrator's conversations…");
      await moveGroup(alias, dir, QUEEN_HOST_FOLDER, queens, true, out);
    }
  }
  return out;
}
