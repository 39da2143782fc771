// What the pull requests view reads from a project's forge and asks of it:
// the poll, who is signed in, a request's detail, verdicts and merges (a
// stack bottom first), handing to landing, the files' hotspots, a failed
// job handed to its agent and the self-check shots. Every action settles;
// a refusal is its sentence, said where the action was.
import { invoke, sentenceOf } from "../bridge";
import type { Mr, PrDetail } from "../bridge/commands/forges";
import type { PollAnswer } from "../bridge/commands/cloudCommands";
import { follow, landingProject, taskName } from "../state/lands";
import type { Session } from "../state/sessions";
import { toast } from "../state/toasts";
import { confirm } from "../ui/dialog";
import { jobMessage, stackOrder } from "./model";

export type ForgeAt = { cwd: string; host?: string };
export type Outcome = { ok: boolean; text: string };

export async function pollPipelines(at: ForgeAt, auto: boolean): Promise<PollAnswer> {
  try {
    return await invoke("pipelines_poll", { ...at, auto });
  } catch (error) {
    return { ok: false, reason: sentenceOf(error) };
  }
}

export function readSignedIn(at: ForgeAt) {
  return invoke("pr_review_me", at).catch((e: unknown) => ({ ok: false as const, reason: sentenceOf(e) }));
}

// Rejects as the read did: the detail's resource shows that itself.
export function readDetail(at: ForgeAt, number: number) {
  return invoke("pr_review_detail", { ...at, number });
}

export function postVerdict(at: ForgeAt, mr: Mr, accept: boolean, reason: string) {
  return invoke("pr_review_verdict", { ...at, number: mr.number, sha: mr.sha, accept, ...(reason.trim() ? { reason: reason.trim() } : {}) });
}

export function mergeRequest(at: ForgeAt, mr: Mr) {
  return invoke("pr_review_merge", { ...at, number: mr.number, sha: mr.sha });
}

// A session's branch: a host's session says it, a local one is read from its folder.
export async function branchOf(s: Session): Promise<string | null> {
  return s.host ? (s.branch ?? null) : (await invoke("project_info", { root: s.worktree ?? s.cwd })).branch;
}

export function readLandingSource() {
  return invoke("landing_source").catch(() => null);
}

// Landing takes the request's pushed head under the owner's task (or the
// request's own name), and the page follows it there. Finding the owner
// reads branches, which may fail too.
export async function handToLanding(mr: Mr, owner: () => Promise<Session | undefined>): Promise<Outcome> {
  try {
    const by = await owner();
    const task = taskName(by?.id ?? "") || `pr-${mr.number}`;
    const r = await invoke("weave_land", { task, number: mr.number, headSha: mr.sha, branch: mr.branch, url: mr.url });
    const at = r.found ? { project: r.landing.project, state: r.landing.state, position: r.landing.position, reason: r.landing.reason, since: r.landing.since, title: mr.title } : null;
    follow({ number: mr.number, project: at?.project ?? null, task, asked: at });
    return { ok: true, text: `Landing took ${mr.ref}${at?.project ? ` into ${at.project}` : ""}: follow it in Landing.` };
  } catch (error) {
    return { ok: false, text: sentenceOf(error) };
  }
}

// A stack merges bottom first, each read again for the head it has now; the
// first refusal stops it. Each step is told as it happens; `merged` says the
// person went ahead, so the list is read again.
export async function mergeInOrder(at: ForgeAt, mr: Mr, top: Extract<PrDetail, { ok: true }>, onStep: (s: { ref: string; ok: boolean; text: string }) => void): Promise<{ outcome: Outcome | null; merged: boolean }> {
  try {
    const read = async (n: number) => {
      const d = await invoke("pr_review_detail", { ...at, number: n });
      if (!d.ok) throw new Error(d.reason);
      return d;
    };
    const found = await stackOrder(mr, async (m) => (m.number === mr.number ? top.under : (await read(m.number)).under));
    if ("refused" in found) return { outcome: { ok: false, text: found.refused }, merged: false };
    const refs = found.order.map((m) => m.ref);
    if (!(await confirm({ title: `Merge ${refs.join(", then ")}?`, body: `Each goes into the branch under it, bottom first; the first that cannot merge stops the rest.`, confirmLabel: "Merge in order" }))) return { outcome: null, merged: false };
    for (const m of found.order) {
      const now = m.number === mr.number ? mr : (await read(m.number)).mr;
      const r = await invoke("pr_review_merge", { ...at, number: now.number, sha: now.sha });
      onStep(r.ok ? { ref: now.ref, ok: true, text: `${now.ref} was merged.` } : { ref: now.ref, ok: false, text: `${now.ref} was not merged: ${(r as { reason: string }).reason}` });
      if (!r.ok) break;
    }
    return { outcome: null, merged: true };
  } catch (error) {
    return { outcome: { ok: false, text: sentenceOf(error) }, merged: false };
  }
}

// Landing's hints for the request's files: where parallel changes collide.
export async function readHotspots(repo: string, number: number, paths: string[]): Promise<Map<string, string>> {
  const out = new Map<string, string>();
  if (!paths.length) return out;
  const status = (await invoke("landing_status").catch(() => null))?.status;
  const project = status ? landingProject(repo, status.projects) : null;
  if (!project) return out;
  const answer = await invoke("landing_hotspots", { works: [{ files: paths, number, project }] }).catch(() => []);
  for (const h of answer[0]?.hints ?? []) {
    out.set(h.file, `${h.why.charAt(0).toUpperCase()}${h.why.slice(1)}. ${h.suggestion}`);
  }
  return out;
}

// Said as a toast; true once the agent has the job.
export async function handJob(to: Session, mr: Mr, job: { name?: string; log?: string }): Promise<boolean> {
  try {
    await invoke("agent_prompt", { id: to.id, text: jobMessage(mr, job) });
    toast.done(`Handed the failed job to ${to.title}.`);
    return true;
  } catch (error) {
    toast.error(error);
    return false;
  }
}

export function openOnForge(url: string): Promise<void> {
  return invoke("open_view_link", { url }).then(
    () => undefined,
    (e: unknown) => void toast.error(e),
  );
}

// The shot as a data address, or null when the forge refused it (said as a toast).
export async function readShot(at: ForgeAt, s: { secret: string; file: string }): Promise<string | null> {
  try {
    const r = await invoke("pr_review_upload", { ...at, secret: s.secret, file: s.file });
    if (r.ok) return `data:image/png;base64,${(r as { png: string }).png}`;
    toast.error((r as { reason: string }).reason);
  } catch (error) {
    toast.error(error);
  }
  return null;
}
