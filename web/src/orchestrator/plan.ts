// `cloud_propose_plan`: the whole plan is checked first, then shown on one
// card; with one click the person starts it (folders made, every session
// started as `cloud_start_session` would), declined nothing is made.
import { agentProfiles, startFor } from "./sessionTools";
import { askPerson } from "./cards";
import { saidBy } from "./permits";
import { addFolder } from "./projectTools";
import { type Args, findProject, refuse, str } from "./find";
import { invoke, sentenceOf } from "../bridge";
import type { Caller } from "./caller";
import { logbook } from "../state/logbook";
import { counted } from "../ui/count";

export interface PlanSession {
  name: string;
  prompt: string;
  role?: string;
  task?: number;
  agent?: string;
  model?: string;
  branch?: string;
  host?: string;
}

export interface Plan {
  title: string;
  summary: string;
  project: { root: string; name: string };
  folders: { name: string; sessions: PlanSession[] }[];
}

export async function checkPlan(a: Args): Promise<Plan> {
  const title = str(a, "title");
  if (!title) refuse("title is required.");
  const project = findProject(str(a, "project"), true);
  const folders = Array.isArray(a.folders) ? a.folders : [];
  if (!folders.length) refuse("folders is required: at least one folder with its sessions.");
  if (folders.length > 4) refuse(`A plan has at most 4 folders; this one has ${folders.length}.`);
  const out: Plan["folders"] = [];
  const names = new Set<string>();
  const agents = new Set((await agentProfiles()).map((p) => p.id));
  const roles = new Set(((await invoke("roles_load").catch(() => null))?.roles ?? []).map((r) => r.id));
  for (const f of folders as Record<string, unknown>[]) {
    const fname = typeof f?.name === "string" ? f.name.trim() : "";
    if (!fname) refuse("Every folder needs a name.");
    const list = Array.isArray(f.sessions) ? (f.sessions as Record<string, unknown>[]) : [];
    if (!list.length) refuse(`The folder ${fname} has no sessions.`);
    const sessions: PlanSession[] = [];
    for (const s of list) {
      const name = typeof s?.name === "string" ? s.name.trim() : "";
      const prompt = typeof s?.prompt === "string" ? s.prompt.trim() : "";
      if (!name || !prompt) refuse(`Every session of ${fname} needs a name and a prompt.`);
      if (names.has(name.toLowerCase())) refuse(`Two sessions of the plan are named "${name}"; names are unique in a plan.`);
      names.add(name.toLowerCase());
      const agent = typeof s.agent === "string" ? s.agent : undefined;
      if (agent && !agents.has(agent)) refuse(`The agent ${agent} of "${name}" is not installed here.`);
      const role = typeof s.role === "string" ? s.role : undefined;
      if (role && roles.size && !roles.has(role)) refuse(`No role ${role} (session "${name}"); cloud_roles lists them.`);
      sessions.push({ name, prompt, ...(role ? { role } : {}), ...(agent ? { agent } : {}), ...(typeof s.task === "number" ? { task: s.task } : {}), ...(typeof s.model === "string" ? { model: s.model } : {}), ...(typeof s.branch === "string" ? { branch: s.branch } : {}), ...(typeof s.host === "string" ? { host: s.host } : {}) });
    }
    out.push({ name: fname, sessions });
  }
  if (names.size > 8) refuse(`A plan has at most 8 sessions; this one has ${names.size}.`);
  return { title, summary: str(a, "summary"), project: { root: project.root, name: project.name }, folders: out };
}

// Each session's brief names its partners and the bus.
export function briefOf(plan: Plan, me: string): string {
  const partners = plan.folders.flatMap((f) => f.sessions.map((s) => `${s.name} (${f.name}${s.role ? `, ${s.role}` : ""})`)).filter((n) => !n.startsWith(`${me} (`));
  return `You are "${me}" in the plan "${plan.title}"${plan.summary ? `: ${plan.summary}` : ""}. ${partners.length ? `Your partners: ${partners.join("; ")}. Coordinate with them over the Corvex agent bus.` : ""}`.trim();
}


export async function proposePlan(c: { args: Args; caller: Caller }, expired?: AbortSignal) {
  const plan = await checkPlan(c.args);
  const count = plan.folders.reduce((n, f) => n + f.sessions.length, 0);
  const yes = await askPerson(
    {
      kind: "plan",
      title: `Plan: ${plan.title}`,
      detail: `${plan.summary ? `${plan.summary} ` : ""}${counted(plan.folders.length, "folder")} and ${counted(count, "session")} in ${plan.project.name}.`,
      data: { plan },
      allowLabel: "Start the plan",
      denyLabel: "Decline",
    },
    expired,
  );
  if (!yes) refuse("The person declined the plan; nothing was made or started.");
  const started: Record<string, unknown>[] = [];
  for (const f of plan.folders) {
    addFolder(plan.project.root, f.name);
    for (const s of f.sessions) {
      try {
        // The plan's names, prompts and briefs are the caller's words.
        const r = await startFor({ ...s, name: saidBy(c.caller, s.name), prompt: saidBy(c.caller, s.prompt), cwd: plan.project.root, folder: f.name, brief: saidBy(c.caller, briefOf(plan, s.name)) }, c.caller);
        started.push({ name: s.name, folder: f.name, state: r.queued ? "queued" : "started", ...r });
      } catch (error) {
        started.push({ name: s.name, folder: f.name, state: "failed", why: sentenceOf(error) });
      }
    }
  }
  const outcomes = (state: string) => started.filter((s) => s.state === state).length;
  void logbook({
    kind: "round.started",
    round: plan.title,
    project: plan.project.root,
    conv: c.caller.kind === "queen" ? c.caller.session : undefined,
    count: started.length,
    members: started.map((s) => ({ session: String(s.name), outcome: String(s.state) })),
    summary: `${outcomes("started")} started, ${outcomes("queued")} queued, ${outcomes("failed")} failed in ${counted(plan.folders.length, "folder")}`,
  });
  return { plan: plan.title, project: plan.project.name, sessions: started };
}
