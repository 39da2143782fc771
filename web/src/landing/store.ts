// What the Landing view asks of the native side: the queue's status (a
// refusal read as a status that says why), where it comes from, the host's
// own lands of followed tasks, landing a change and finding one.
import { invoke, sentenceOf } from "../bridge";
import type { LandingAnswer } from "../bridge/commands/landing";

export const readLandingStatus = (): Promise<LandingAnswer> =>
  invoke("landing_status").catch((error: unknown): LandingAnswer => ({ ok: false, present: true, source: null, status: null, error: sentenceOf(error) }));

export const readLandingSource = () => invoke("landing_source");

// A blank field is left out of the request.
export const setLandingSource = (url: string, tokenEnv: string) => invoke("landing_source_set", { ...(url ? { url } : {}), ...(tokenEnv ? { tokenEnv } : {}) });

// What the host knows of these tasks' lands; nothing when it cannot say.
export const readHostLands = (tasks: { id: string; number: number }[]) => invoke("weave_task_lands", { tasks }).catch(() => null);

export const askToLand = (change: { task: string; number: number; headSha: string; branch: string; url: string }) =>
  invoke("weave_land", {
    task: change.task,
    number: change.number,
    headSha: change.headSha,
    ...(change.branch ? { branch: change.branch } : {}),
    ...(change.url ? { url: change.url } : {}),
  });

export const findLanding = (number: number, branch: string) => invoke("landing_task", { number, ...(branch ? { branch } : {}) });
