// The turn review of each session: its turns, each turn's changed files, the
// file shown, and the person's decisions (accept keeps a change; reject puts
// the file back as before the turn and keeps a token to undo that). Every
// refusal of the native side is kept beside the file it concerns.
import { createStore, produce } from "solid-js/store";
import { invoke, listen, sentenceOf } from "../bridge";
import type { FileChange, FileView, ReviewIndex } from "../bridge/commands/review";
import type { RewindRestored } from "../bridge/commands/rewind";
import { busState } from "../state/bus";
import { landingProject } from "../state/lands";
import { type Decision, decisionKey, rejectable, rejectionMessage } from "./model";

export interface SessionReview {
  sessionId: string;
  cwd?: string;
  host?: string;
  index?: ReviewIndex;
  git?: boolean;
  loading: boolean;
  error?: string;
  turn?: number; // the turn shown
  files: Record<number, FileList>;
  selected?: string; // the file shown
  view?: { turn: number; path: string; file?: FileView; error?: string; loading: boolean };
  decisions: Record<string, Decision>;
  errors: Record<string, string>; // per file: the last refusal
}

// A turn's changed files, replaced whole and never changed in place. Kept in
// an instance of its own: the store's setter walks every plain value it is
// given to unwrap it (for a turn of 2,000 files, some 20 ms of the task that
// shows the list), and a class instance it takes as it is.
export class FileList {
  constructor(readonly items: readonly FileChange[]) {}
}

const [reviews, setReviews] = createStore<Record<string, SessionReview>>({});
export { reviews };

// The hooks a reject needs from outside: asking the person to put back a file
// changed since the turn, and telling the agent.
export interface RejectHooks {
  confirmForce: (path: string) => Promise<boolean>;
  tellAgent?: boolean;
}

function ensure(sessionId: string): SessionReview {
  if (!reviews[sessionId]) setReviews(sessionId, { sessionId, loading: false, files: {}, decisions: {}, errors: {} });
  return reviews[sessionId]!;
}

export async function loadTurns(sessionId: string, where: { cwd?: string; host?: string } = {}): Promise<void> {
  ensure(sessionId);
  setReviews(sessionId, { loading: true, error: undefined, cwd: where.cwd, host: where.host });
  try {
    const answer = await invoke("review_turns", {
      id: sessionId,
      ...(where.cwd ? { cwd: where.cwd } : {}),
      ...(where.host ? { host: where.host } : {}),
    });
    const latest = [...answer.turns].reverse().find((t) => t.files !== null || t.end === null);
    setReviews(
      sessionId,
      produce((r) => {
        r.index = answer;
        r.git = answer.git;
        r.loading = false;
        if (r.turn === undefined || !answer.turns.some((t) => t.n === r.turn)) r.turn = latest?.n;
      }),
    );
    const turn = reviews[sessionId]!.turn;
    if (turn !== undefined) await loadFiles(sessionId, turn);
  } catch (error) {
    setReviews(sessionId, { loading: false, error: sentenceOf(error) });
  }
}

export async function loadFiles(sessionId: string, turn: number): Promise<void> {
  ensure(sessionId);
  setReviews(sessionId, "turn", turn);
  try {
    const files = await invoke("review_files", { id: sessionId, turn });
    setReviews(sessionId, "files", turn, new FileList(files));
    const first = files.find((f) => f.own) ?? files[0];
    if (!first) return;
    // The first file's panel is made in a task of its own: with the list's
    // rows in the same task it made one long task of the two.
    await new Promise((r) => setTimeout(r, 0));
    const r = reviews[sessionId];
    if (r?.turn === turn && (r.selected === undefined || !files.some((f) => f.path === r.selected))) void openFile(sessionId, turn, first.path);
  } catch (error) {
    setReviews(sessionId, "error", sentenceOf(error));
  }
}

// The companion's service may not be reachable yet when a file is first
// shown (still starting, or a look-up for it under way); the contents are
// then withheld with this sentence. The view says so at once, and looks
// again each time the app announces the service's channel: every
// announcement follows a fresh look-up of the service, which a look of the
// review then shares. A channel live already means the look met a look-up
// under way, and one more look now finds what it stored. So nothing guesses
// how long a start takes.
const NOT_RUNNING = "Start Corvex to see the contents";
// The one file of each session waiting so; a new look replaces it.
const waiting = new Map<string, () => void>();

function stopWaiting(sessionId: string): void {
  waiting.get(sessionId)?.();
  waiting.delete(sessionId);
}

const stillShown = (sessionId: string, turn: number, path: string) => {
  const v = reviews[sessionId]?.view;
  return v?.turn === turn && v.path === path;
};

function lookWhenLive(sessionId: string, turn: number, path: string): void {
  const stop = listen("corvex-channel", () => {
    stopWaiting(sessionId);
    if (stillShown(sessionId, turn, path)) void openFile(sessionId, turn, path, false);
  });
  waiting.set(sessionId, stop);
}

// `again`: when the contents are withheld and the channel is live already,
// look once more at once (the person's own "Look again" does not).
export async function openFile(sessionId: string, turn: number, path: string, again = true): Promise<void> {
  ensure(sessionId);
  stopWaiting(sessionId);
  setReviews(sessionId, { selected: path, view: { turn, path, loading: true } });
  try {
    const file = await invoke("review_file", { id: sessionId, turn, path });
    // The answer was parsed in the task that delivered it (a large file's two
    // sides: tens of milliseconds); showing it, and handing a large diff to
    // its worker, runs in a task of its own, so neither makes one long task.
    await new Promise((r) => setTimeout(r, 0));
    // The review may have been closed meanwhile.
    if (!stillShown(sessionId, turn, path)) return;
    setReviews(sessionId, "view", { turn, path, file, loading: false });
    if (!file.hidden?.startsWith(NOT_RUNNING)) return;
    if (again && busState().channel?.live === true) return openFile(sessionId, turn, path, false);
    lookWhenLive(sessionId, turn, path);
  } catch (error) {
    if (stillShown(sessionId, turn, path)) setReviews(sessionId, "view", { turn, path, error: sentenceOf(error), loading: false });
  }
}

export function decisionOf(sessionId: string, turn: number, path: string): Decision | undefined {
  return reviews[sessionId]?.decisions[decisionKey(turn, path)];
}

function setError(sessionId: string, turn: number, path: string, text: string | undefined) {
  setReviews(sessionId, "errors", decisionKey(turn, path), text as string);
}

export function accept(sessionId: string, turn: number, path: string): void {
  ensure(sessionId);
  setReviews(sessionId, "decisions", decisionKey(turn, path), { state: "accepted" });
  setError(sessionId, turn, path, undefined);
}

// Puts one file back; answers whether it was put back. "changed-since" is the
// native side's word for a file changed after the turn: the person is asked
// whether to put it back anyway.
export async function reject(sessionId: string, turn: number, path: string, hooks: RejectHooks): Promise<boolean> {
  ensure(sessionId);
  setError(sessionId, turn, path, undefined);
  try {
    let token: string;
    try {
      token = await invoke("review_reject_file", { id: sessionId, turn, path, force: false });
    } catch (error) {
      if (sentenceOf(error) !== "changed-since") throw error;
      if (!(await hooks.confirmForce(path))) return false;
      token = await invoke("review_reject_file", { id: sessionId, turn, path, force: true });
    }
    setReviews(sessionId, "decisions", decisionKey(turn, path), { state: "rejected", token });
    if (hooks.tellAgent) await tell(sessionId, turn, [path]);
    return true;
  } catch (error) {
    setError(sessionId, turn, path, sentenceOf(error));
    return false;
  }
}

export async function undo(sessionId: string, turn: number, path: string): Promise<boolean> {
  const d = decisionOf(sessionId, turn, path);
  if (!d) return false;
  if (d.state === "accepted") {
    setReviews(sessionId, "decisions", produce((all) => void delete all[decisionKey(turn, path)]));
    return true;
  }
  try {
    await invoke("review_undo", { token: d.token });
    setReviews(sessionId, "decisions", produce((all) => void delete all[decisionKey(turn, path)]));
    setError(sessionId, turn, path, undefined);
    return true;
  } catch (error) {
    setError(sessionId, turn, path, sentenceOf(error));
    return false;
  }
}

export function acceptAll(sessionId: string, turn: number): void {
  for (const f of reviews[sessionId]?.files[turn]?.items ?? []) if (!decisionOf(sessionId, turn, f.path)) accept(sessionId, turn, f.path);
}

// Rejects every undecided file of the agent's own; one message tells the
// agent about all those put back. Answers how many were put back.
export async function rejectAll(sessionId: string, turn: number, hooks: RejectHooks): Promise<number> {
  const put: string[] = [];
  for (const f of reviews[sessionId]?.files[turn]?.items ?? []) {
    if (!rejectable(f) || decisionOf(sessionId, turn, f.path)) continue;
    if (await reject(sessionId, turn, f.path, { ...hooks, tellAgent: false })) put.push(f.path);
  }
  if (hooks.tellAgent && put.length) await tell(sessionId, turn, put);
  return put.length;
}

async function tell(sessionId: string, turn: number, paths: string[]): Promise<void> {
  try {
    await invoke("agent_prompt", { id: sessionId, text: rejectionMessage(paths, turn) });
  } catch (error) {
    setReviews(sessionId, "error", `The agent was not told: ${sentenceOf(error)}`);
  }
}

export function forgetReview(sessionId: string): void {
  stopWaiting(sessionId);
  setReviews(produce((all) => void delete all[sessionId]));
  setUndos(produce((all) => void delete all[sessionId]));
}

// The going-backs of each session that can still be undone, newest first,
// kept for the session's life (the Checkpoints tab may close and open again).
export interface RewindUndo {
  k: number; // the saved state's number ("undo-<k>")
  n: number; // the point gone back to
  at: number;
  partial?: boolean; // the going back failed part-way
}

const [undos, setUndos] = createStore<Record<string, RewindUndo[]>>({});

export function undosOf(sessionId: string): RewindUndo[] {
  return undos[sessionId] ?? [];
}

export function keepUndo(sessionId: string, u: RewindUndo): void {
  setUndos(sessionId, (list) => [u, ...(list ?? []).filter((x) => x.k !== u.k)]);
}

export function dropUndo(sessionId: string, k: number): void {
  setUndos(sessionId, (list) => (list ?? []).filter((x) => x.k !== k));
}

// A going back that failed part-way names the saved state that undoes it at
// the end of its sentence: "… brings it back (undo-<k>)."
export function undoOfFailure(sentence: string): number | null {
  const m = /\(undo-(\d+)\)\.?\s*$/.exec(sentence);
  const k = m ? Number(m[1]) : NaN;
  return Number.isSafeInteger(k) && k > 0 ? k : null;
}

// A session's checkpoints: the points, what going back to one would change,
// going back, its undo, cancelling the running one, and forgetting them all.
// `op` names the running one so it can be cancelled.
export const readCheckpoints = (id: string) => invoke("rewind_points", { id });
export const previewRewind = (id: string, n: number, op: string, host: string | undefined) => invoke("rewind_preview", { id, n, op, ...(host ? { host } : {}) });
export const rewindTo = (id: string, n: number, op: string, host: string | undefined): Promise<RewindRestored> => invoke("rewind_restore", { id, n, op, ...(host ? { host } : {}) });
export const undoRewind = (id: string, k: number, op: string) => invoke("rewind_undo", { id, k, op });
export const cancelRewind = (op: string) => invoke("rewind_cancel", { op });
export const forgetCheckpoints = (id: string) => invoke("rewind_forget", { id });

// The reviews kept for a project's sessions.
export const readProjectReviews = (cwd: string, host: string | undefined) => invoke("review_project", { cwd, ...(host ? { host } : {}) });

export const openOutside = (index: ReviewIndex | undefined, path: string) => invoke("review_open_external", { cwd: index?.root ?? "", path, ...(index?.host ? { host: index.host } : {}) });

// Landing's hotspot hints for these files, by file: where parallel work
// collides. None when landing does not serve the project, named as it names
// it, of the folder `where` gives once landing has answered.
export async function hotspotHints(paths: string[], where: () => string): Promise<Map<string, string>> {
  if (!paths.length) return new Map<string, string>();
  const status = (await invoke("landing_status").catch(() => null))?.status;
  const project = status ? landingProject(where(), status.projects) : null;
  if (!project) return new Map<string, string>();
  const answer = await invoke("landing_hotspots", { works: [{ files: paths, project }] }).catch(() => []);
  const out = new Map<string, string>();
  for (const h of answer[0]?.hints ?? []) {
    const others = h.with.length ? ` Also changed by ${h.with.map((w) => w.ref).join(", ")}.` : "";
    out.set(h.file, `${h.why} ${h.suggestion}${others}`);
  }
  return out;
}
