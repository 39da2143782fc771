// Whether the companion `cor-vex` is on this computer, as the app last found
// out. Without it, the reads that only it can answer are not made on a
// timer (each would fail the same way); the app looks again when the person
// asks or a session starts, and the reads go on once it is there.
import { createEffect, createRoot, createSignal, on } from "solid-js";
import { invoke } from "../bridge";
import { sessions } from "./sessions";

export type CompanionState = "present" | "missing" | "unknown";

const [state, setState] = createSignal<CompanionState>("unknown");
export const companionState = state;

let looking: Promise<CompanionState> | null = null;

// One look at a time; a look asked for while one runs shares its answer.
export function lookForCompanion(): Promise<CompanionState> {
  looking ??= invoke("corvex_local_status")
    .then(
      (s): CompanionState => (s.state === "missing" ? "missing" : s.state === "ok" || s.state === "old" ? "present" : "unknown"),
      (): CompanionState => "unknown",
    )
    .then((found) => {
      looking = null;
      setState(found);
      return found;
    });
  return looking;
}

// Another read found out on its own (a status document the page already has).
export function noteCompanion(found: CompanionState): void {
  setState(found);
}

// Runs `read` now and every `everyMs`, but not while the companion is known
// to be missing; when a later look finds it, `read` runs at once. The
// returned function stops it.
export function whileCompanion(read: () => unknown, everyMs: number): () => void {
  const safe = () => {
    if (state() === "missing") return;
    try {
      void Promise.resolve(read()).catch(() => {});
    } catch {
      // A failed read is made up by the next one.
    }
  };
  const timer = setInterval(safe, everyMs);
  const dispose = createRoot((dispose) => {
    let was = state();
    createEffect(
      on(state, (now) => {
        if (was === "missing" && now !== "missing") safe();
        was = now;
      }),
    );
    return dispose;
  });
  safe();
  return () => {
    clearInterval(timer);
    dispose();
  };
}

// A session started while the companion was missing: it may have been
// installed meanwhile (the session may be the one that installs it).
export function startCompanionWatch(): () => void {
  return createRoot((dispose) => {
    createEffect(
      on(
        () => sessions.list.length,
        (count, before) => {
          if (before !== undefined && count > before && state() === "missing") void lookForCompanion();
        },
        { defer: false },
      ),
    );
    return dispose;
  });
}
