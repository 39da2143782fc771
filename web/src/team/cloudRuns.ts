// What the cloud runs view asks of the native side: runs (start, status and
// events, stop, fetch, the list and what this Corvex offers) and the forges'
// CI runners. Each answer is read as an object: anything else is taken as
// Corvex not answering.
import { invoke, sentenceOf } from "../bridge";
import type { RunnerAddForm } from "../bridge/commands/cloud";
import type { CostDetails } from "./runs";

// Open: a run's answer is the companion's own document as it came (with `ok`
// set); the members named are those of a refusal and of what this Corvex offers.
export type Answer = { ok?: boolean; code?: string; error?: string; details?: CostDetails; run?: boolean; [m: string]: unknown };

export function refusalOf(a: Answer): string {
  if (a.code === "unsupported") return "This Corvex does not offer runs in the cloud.";
  return a.error || `Corvex refused (${a.code ?? "unknown"}).`;
}

export function asAnswer(v: unknown): Answer {
  return v && typeof v === "object" && !Array.isArray(v) ? (v as Answer) : { ok: false, code: "failed", error: "Corvex did not answer." };
}

export interface RunStart {
  cwd: string;
  task: string;
  agent: string;
  access: string;
  yes: boolean;
  computer?: string;
}

export const startRun = async (args: RunStart): Promise<Answer> => asAnswer(await invoke("cloud_run_start", args));

// The run's status and its events after `since` (all of them when null), read together.
export const readRun = (id: string, since: number | null) =>
  Promise.all([invoke("cloud_run_status", { id }), invoke("cloud_run_events", { id, ...(since !== null ? { since } : {}) })]);

export const actOnRun = async (verb: "stop" | "fetch", id: string): Promise<Answer> => asAnswer(await invoke(verb === "stop" ? "cloud_run_stop" : "cloud_run_fetch", { id }));

// What this Corvex offers; a refusal is an answer that says why.
export const readRunCaps = (): Promise<Answer> => invoke("cloud_run_caps").then(asAnswer, (e: unknown): Answer => ({ ok: false, error: sentenceOf(e) }));

export const listRuns = async (): Promise<Answer> => asAnswer(await invoke("cloud_run_list"));

export const readRunners = (): Promise<Answer> => invoke("cloud_runners_list").then(asAnswer, (e: unknown): Answer => ({ ok: false, code: "unknown", error: sentenceOf(e) }));

export const addRunner = async (form: RunnerAddForm, token: string): Promise<Answer> => asAnswer(await invoke("cloud_runner_add", { form, token }));

export const removeRunner = async (id: string): Promise<Answer> => asAnswer(await invoke("cloud_runner_remove", { id }));
