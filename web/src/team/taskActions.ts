// The team's tasks as the tasks view acts on them: deciding, verifying and
// stopping, starting a session on one, what this Corvex offers, a task's
// trace, priority and proposal, task pickup and bringing local tasks in.
// Each action settles with what the view shows; a refusal is its sentence.
import { createSignal } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import type { TaskRecord } from "../bridge/commands/cloudCommands";
import { confirm } from "../ui/dialog";
import { sessionControl } from "../state/sessions";
import { toast } from "../state/toasts";
import { readLists } from "./reads";
import { placeArgs, type ProjectPlace } from "./places";
import { tickWhilePending, updateTasks } from "./stores";
import { applyAct, taskBrief, traceLines } from "./tasks";
import { capsOf, noCaps, taskSession, type Caps, type TurnOnPlan, turnOnArgs } from "./taskParts";
import { firstChars } from "../state/text";

export async function act(place: ProjectPlace, task: TaskRecord, verb: "decide" | "verify" | "stop", accept?: boolean): Promise<void> {
  let reason: string | undefined;
  if (verb === "stop") {
    const ok = await confirm({ title: `Stop task #${task.number}?`, body: [task.title, "Whoever holds it stops working on it."], confirmLabel: "Stop the task", danger: true });
    if (!ok) return;
    reason = "Stopped by the person";
  }
  const at = { cwd: place.root, host: place.host ?? null };
  try {
    const answer = await invoke("task_act", { cwd: place.root, verb, number: task.number, ...(accept === undefined ? {} : { accept }), ...(reason ? { reason } : {}), ...placeArgs(place) });
    updateTasks((s) => applyAct(s, at, task.number, verb, accept ?? null, answer, Date.now()));
  } catch (e) {
    updateTasks((s) => applyAct(s, at, task.number, verb, accept ?? null, { ok: false, error: sentenceOf(e) }, Date.now()));
  }
  tickWhilePending();
}

// A session starts in the task's project with its brief as the first
// message, through the sessions view's own start (as the person's starts).
export async function startOn(place: ProjectPlace, task: TaskRecord): Promise<void> {
  const control = sessionControl();
  if (!control?.start) throw new Error("Sessions cannot be started from here yet.");
  const brief = taskBrief(task);
  const plan = taskSession(await invoke("agent_profiles"), place, firstChars(`Task #${task.number} · ${task.title}`, 80), brief);
  if (!plan) throw new Error("None of the agents here takes a first message; install Claude Code or a chat agent (Settings › Agents).");
  const started = await control.start(plan.request);
  if (plan.sendAfter) await invoke("agent_prompt", { id: started.id, text: brief });
  toast.done(`Started ${started.title} on task #${task.number}.`);
}

// What this computer's Corvex can do with tasks: read once, and again
// (forced) when the person refreshes.
export const [caps, setCaps] = createSignal<Caps>(noCaps());
let capsAsked = false;
export function readCaps(force = false): void {
  if (capsAsked && !force) return;
  capsAsked = true;
  invoke("task_caps", force ? { force: true } : {}).then(
    (a) => setCaps(capsOf(a)),
    (e: unknown) => setCaps(noCaps(sentenceOf(e))),
  );
}

// Whether this Corvex runs agents in the cloud (asked once: it rarely changes).
let runsAsked: Promise<boolean> | null = null;
export const [runsOffered, setRunsOffered] = createSignal(false);
export function askRuns(): void {
  runsAsked ??= invoke("cloud_run_caps").then(
    (a) => (a as { ok?: boolean; run?: boolean }).run === true,
    () => false,
  );
  void runsAsked.then(setRunsOffered);
}

// What Corvex on this computer recorded of the task, or why it could not say.
export async function readTrace(cwd: string, number: number): Promise<string[]> {
  try {
    return traceLines(await invoke("context_task_trace", { cwd, number }));
  } catch (e) {
    return [sentenceOf(e)];
  }
}

export function readShownTask(place: ProjectPlace, number: number) {
  return invoke("cloud_task_show", { cwd: place.root, number, ...placeArgs(place) }).catch((e: unknown) => ({ ok: false, error: sentenceOf(e) }));
}

// Null once the task is updated (and its list read again), else what to say.
// `labels` null leaves them as they are; an empty text clears them.
export async function changePriority(place: ProjectPlace, local: boolean, number: number, priority: string, labels: string | null): Promise<{ text: string; fix?: string } | null> {
  try {
    const a = await invoke("task_priority", {
      cwd: place.root,
      local,
      number,
      priority,
      ...(labels !== null ? { labels: labels.split(",").map((l) => l.trim()).filter(Boolean) } : {}),
      ...placeArgs(place),
    });
    if (a.ok) {
      void readLists(place, true);
      // Ran, but the task Corvex answered with does not show the change.
      if (a.confirmed === false)
        return { text: `Corvex ran the change, but the task it answered with does not show the new priority${labels !== null ? " and labels" : ""}, so it is not confirmed. Look at the task before setting it again.` };
      toast.done(`Task #${number} updated.`);
      return null;
    }
    const said = typeof a.said === "string" && a.said.trim() ? ` Corvex said: “${a.said.trim()}”` : "";
    return { text: (a.error ?? "The priority was not changed.") + said, ...(typeof a.fix === "string" && a.fix ? { fix: a.fix } : {}) };
  } catch (e) {
    return { text: sentenceOf(e) };
  }
}

// Null once the task is proposed (said as a toast), else the sentence.
export async function proposeTask(place: ProjectPlace, fields: { title: string; acceptance: string; goal?: string }, keepHere: boolean): Promise<string | null> {
  try {
    if (keepHere) {
      toast.done(await invoke("local_task_propose", { cwd: place.root, ...fields, ...placeArgs(place) }));
      return null;
    }
    // Signed where this computer's key is bound; the plain proposal only
    // where the team's service offers no signed one (or is not on a host).
    const signed = place.host ? null : await invoke("task_propose_signed", { cwd: place.root, ...fields }).catch(() => null);
    if (signed && signed.ok) {
      toast.done(signed.signed ? `Proposed (signed): ${fields.title}` : `Proposed: ${fields.title}`);
    } else if (signed && signed.code !== "not_offered") {
      return signed.error || `The team did not take the proposal (${signed.code}).`;
    } else {
      toast.done(await invoke("cloud_task_propose", { cwd: place.root, ...fields, ...placeArgs(place) }));
    }
    return null;
  } catch (e) {
    return sentenceOf(e);
  }
}

export async function readTurnOnPlan(cwd: string): Promise<{ ok: true; plan: TurnOnPlan } | { ok: false; error: string }> {
  try {
    const a = await invoke("worker_turn_on_plan", { cwd });
    return a.ok ? { ok: true, plan: a } : { ok: false, error: a.error };
  } catch (e) {
    return { ok: false, error: sentenceOf(e) };
  }
}

// Empty once pickup is on (said as a toast), else the sentence.
export async function turnOnPickup(args: Extract<ReturnType<typeof turnOnArgs>, { ok: true }>["args"]): Promise<string> {
  try {
    const a = await invoke("worker_turn_on_signed", args);
    if (!a.ok) return a.error;
    toast.done(`Task pickup is on for ${args.vaults.length === 1 ? "1 vault" : `${args.vaults.length} vaults`}.`);
    return "";
  } catch (e) {
    return sentenceOf(e);
  }
}

export function readWorker(cwd: string) {
  return invoke("worker_state", { cwd }).catch((e: unknown) => ({ ok: false, error: sentenceOf(e) }));
}

// `answered`: the companion answered, so the pickup's state is read again.
export async function resumePickup(): Promise<{ said: string; answered: boolean }> {
  try {
    const a = await invoke("worker_resume");
    if (a.ok === false) return { said: String(a.error ?? "Task pickup did not resume."), answered: true };
    toast.done("Task pickup resumed.");
    return { said: "", answered: true };
  } catch (e) {
    return { said: sentenceOf(e), answered: false };
  }
}

// Said as a toast; true when the companion answered, so the lists are read again.
export async function bringTasks(place: ProjectPlace, vault: string): Promise<boolean> {
  try {
    const a = await invoke("task_bring", { cwd: place.root, vault, ...placeArgs(place) });
    if (a.ok === false) toast.error(a.error ?? "The tasks were not brought in.");
    else toast.done(`This computer's tasks are now in ${vault}.`);
    return true;
  } catch (e) {
    toast.error(e);
    return false;
  }
}

// Accepting or declining a proposed shared task from its notice on the bus.
export const decideFromNotice = (cwd: string, number: number, accept: boolean, host: string | undefined) =>
  invoke("task_act", { cwd, verb: "decide", number, accept, ...(host ? { host } : {}) });
