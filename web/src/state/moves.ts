// Moving every session of this computer to one host: the hosts' view plans
// and carries it out and registers how here, for the Orchestrator's tool;
// what a move under way is doing, and waiting for sessions' turns to end.
import { createEffect, createRoot, createSignal } from "solid-js";
import { type Session, sessionById } from "./sessions";

export interface Stay {
  session: string;
  key: string;
  why: string;
}

export interface MoveOutcome {
  host: string;
  moved: { session: string; key: string; to: string }[];
  not_moved: Stay[];
  folders: { folder: string; to: string; pushed?: boolean; applied?: boolean; transcript_bytes?: number; why?: string }[];
}

export interface MoveOptions {
  expired?: AbortSignal;
  // Sessions left out of this move, listed as staying with `why`.
  later?: { ids: string[]; why: string };
  only?: string[]; // move only these sessions
}

let mover: ((alias: string, opts: MoveOptions) => Promise<MoveOutcome>) | null = null;

export function setMoveEverything(f: ((alias: string, opts: MoveOptions) => Promise<MoveOutcome>) | null): void {
  mover = f;
}

export function moveEverything(alias: string, opts: MoveOptions = {}): Promise<MoveOutcome> {
  if (!mover) return Promise.reject(new Error("Moving sessions to a host is not available in this window; nothing was moved."));
  return mover(alias, opts);
}

// What a move under way is doing, for the views that show it.
const [moveLine, setMoveLine] = createSignal("");
export { moveLine, setMoveLine };

const busy = (s: Session | undefined) => Boolean(s && (s.state === "working" || s.state === "starting"));

// Resolves once none of `ids` is in a turn, or when the person says not
// to wait (`now`); rejects when `expired` fires.
export function turnsDone(ids: readonly string[], expired?: AbortSignal, now?: AbortSignal): Promise<void> {
  if (now?.aborted || !ids.some((id) => busy(sessionById(id)))) return Promise.resolve();
  return new Promise((resolve, reject) => {
    createRoot((dispose) => {
      let done = false;
      const stop = (ok: boolean) => {
        if (done) return;
        done = true;
        dispose();
        expired?.removeEventListener("abort", onAbort);
        now?.removeEventListener("abort", onNow);
        if (ok) resolve();
        else reject(new Error("The move stopped: the sessions were still in their turns when the time ran out. Nothing more was moved."));
      };
      const onAbort = () => stop(false);
      const onNow = () => stop(true);
      expired?.addEventListener("abort", onAbort);
      now?.addEventListener("abort", onNow);
      createEffect(() => {
        if (!ids.some((id) => busy(sessionById(id)))) queueMicrotask(() => stop(true));
      });
    });
  });
}
