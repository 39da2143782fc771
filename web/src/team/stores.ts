// The team's live stores: the bus (state/bus.ts, fed here by "corvex-event"
// and "corvex-channel" from start) and the tasks (fed by "cloud-task-retry"),
// each a signal over its pure state so every view sees the same.
import { createSignal } from "solid-js";
import { emptyTasks, type TaskState } from "./tasks";

export { busDispatch, busState } from "../state/bus";

const [tasks, setTasks] = createSignal<TaskState>(emptyTasks());
export const taskState = tasks;
export function updateTasks(step: (s: TaskState) => TaskState): void {
  setTasks(step);
}

// A clock for countdowns: one tick a second while something waits.
const [now, setNow] = createSignal(Date.now());
export const clock = now;
let ticking: ReturnType<typeof setInterval> | null = null;
export function tickWhilePending(): void {
  const waiting = Object.keys(tasks().pending).length > 0;
  if (waiting && !ticking) ticking = setInterval(() => {
    setNow(Date.now());
    if (!Object.keys(tasks().pending).length && ticking) {
      clearInterval(ticking);
      ticking = null;
    }
  }, 250);
  setNow(Date.now());
}

// A run the person asked for from elsewhere (a task), for the start form to take up.
const [runDraft, setRunDraft] = createSignal<{ cwd: string; task: string } | null>(null);
export const pendingRun = runDraft;
export const draftRun = setRunDraft;

// A task that another view asked the tasks page to show (a bus notice).
const [taskAsked, setTaskAsked] = createSignal<{ root: string; host?: string; number: number; local: boolean } | null>(null);
export const askedTask = taskAsked;
export const askTask = setTaskAsked;
