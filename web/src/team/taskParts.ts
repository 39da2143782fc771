// What the Tasks page makes of Corvex's task documents beyond the list: what
// the installed Corvex can do with tasks (its caps), a task's result,
// verification and claims, the task pickup card, and turning pickup on
// (the plan, the person's choice of vaults and budget, the signed send).
// Plain data and pure steps, tested without a page.

import type { TaskCaps, TaskRecord } from "../bridge/commands/cloudCommands";
import type { AgentProfile } from "../bridge/commands/agents";
import type { SessionStart } from "../state/sessions";

// --- What Corvex can do with tasks -------------------------------------

export interface Caps {
  known: boolean; // false until an answer came (or when it failed)
  priorities: string[];
  priority: { cloud: boolean; local: boolean };
  why: string; // the sentence where a priority cannot be set
  local: boolean; // this computer's Corvex keeps local tasks
  error?: string;
}

const WHY: Record<string, string> = {
  checking: "Corvex is still being looked at; a task's priority can be set once it answers.",
  service: "Corvex's service is not running on this computer, so a task's priority cannot be set here.",
  version: "This computer's Corvex cannot set a task's priority; a newer Corvex can.",
};

export function whySentence(word: unknown): string {
  return (typeof word === "string" && WHY[word]) || WHY.checking!;
}

// Before any answer: nothing is offered that the answer might take back.
export function noCaps(error?: string): Caps {
  return { known: false, priorities: [], priority: { cloud: false, local: false }, why: error ?? WHY.checking!, local: false, ...(error ? { error } : {}) };
}

export function capsOf(answer: TaskCaps | { ok: false; error: string } | null | undefined): Caps {
  if (!answer) return noCaps();
  if (answer.ok !== true) return noCaps(typeof answer.error === "string" && answer.error ? answer.error : "Corvex did not say what it can do with tasks.");
  const priorities = Array.isArray(answer.priorities) ? (answer.priorities as unknown[]).filter((p): p is string => typeof p === "string" && p !== "") : [];
  return {
    known: true,
    priorities,
    priority: { cloud: answer.priority?.cloud === "cli", local: answer.priority?.local === "cli" },
    why: whySentence(answer.priority_why),
    local: Array.isArray(answer.local),
  };
}

// Whether the priority control shows for a task of this kind, or else why not.
export function priorityControl(caps: Caps, local: boolean): { show: true } | { show: false; why: string } {
  const way = local ? caps.priority.local : caps.priority.cloud;
  if (way && caps.priorities.length) return { show: true };
  return { show: false, why: caps.error ?? caps.why };
}

// The priority the list shows, which is the one Save sends: the person's
// pick, else the task's own when it is offered, else "normal" (or the last
// offered) for a task without one. A select whose value is no option would
// show blank while Save sent something else.
export function priorityShown(picked: string, own: unknown, priorities: readonly string[]): string {
  if (picked) return picked;
  if (own !== null && own !== undefined && priorities.includes(String(own))) return String(own);
  return priorities.includes("normal") ? "normal" : (priorities[priorities.length - 1] ?? "");
}

// --- A task's record, shown in words -----------------------------------

export type UpdateEntry = NonNullable<TaskRecord["updates"]>[number];

export function updateLine(u: UpdateEntry): { at: string; by: string; text: string } {
  return { at: u.at ?? "", by: u.by ?? "", text: u.summary || "(no summary)" };
}

export interface ResultRecord {
  summary?: string | null;
  outcome?: string | null;
  at?: string | null;
  evidence?: number;
  refs?: { kind: string; ref: string }[];
  agent?: string | null;
  instance?: string | null;
  session?: string | null;
}

export interface VerificationRecord {
  verdict: "accept" | "reject";
  by?: string | null;
  at?: string | null;
  reason?: string | null;
}

export interface ClaimRecord {
  agent?: string | null;
  instance?: string | null;
  session?: string | null;
  at?: string | null;
  released_at?: string | null;
  released_reason?: string | null;
}

const join = (parts: (string | null | undefined | false)[], sep = " · ") => parts.filter((p): p is string => typeof p === "string" && p !== "").join(sep);

export function resultView(r: unknown): { head: string; summary: string; refs: string[]; evidence: string } | null {
  if (!r || typeof r !== "object") return null;
  const res = r as ResultRecord;
  const who = join([res.agent, res.instance], " on ");
  const head = join([res.outcome ? `Outcome: ${res.outcome}` : null, who ? `by ${who}` : null, res.at]);
  const n = typeof res.evidence === "number" ? res.evidence : 0;
  const refs = (res.refs ?? []).map((e) => `${e.kind}: ${e.ref}`);
  const evidence = n === 0 ? "No evidence given." : n === 1 ? "1 piece of evidence" : `${n} pieces of evidence`;
  return { head, summary: res.summary ?? "", refs, evidence: refs.length < n && refs.length ? `${evidence} (the first ${refs.length} shown)` : evidence };
}

export function verificationLine(v: unknown): string | null {
  if (!v || typeof v !== "object") return null;
  const ver = v as VerificationRecord;
  if (ver.verdict !== "accept" && ver.verdict !== "reject") return null;
  const head = ver.verdict === "accept" ? "Verified" : "Rejected";
  return join([join([head, ver.by ? `by ${ver.by}` : null, ver.at], " "), ver.reason]);
}

export function claimLine(c: ClaimRecord): string {
  const who = join([c.agent ?? "an agent", c.instance ? `on ${c.instance}` : null], " ");
  const from = c.at ? `claimed ${c.at}` : "claimed";
  const released = c.released_at || c.released_reason ? join([`released ${c.released_at ?? ""}`.trim(), c.released_reason], ": ") : "holds it";
  return join([who, from, released]);
}

// --- Task pickup on this computer --------------------------------------

export interface Pickup {
  ok: boolean;
  state: string; // "active", "off", "stopped", "paused", "unknown" (or "" on a failure)
  headline: string; // the sentence the card leads with
  fix: string;
  vaults: string; // "2 vaults" or ""
  today: string; // "3 of 10 tasks today" or ""
  canTurnOn: boolean;
  paused: boolean;
}

const HEADLINE: Record<string, string> = {
  active: "Task pickup is on: agents on this computer may claim the team's tasks.",
  unknown: "Corvex did not say whether task pickup is on.",
};

export function pickupView(doc: Record<string, unknown> | null | undefined): Pickup {
  const d = doc ?? {};
  const str = (v: unknown) => (typeof v === "string" ? v : "");
  const num = (v: unknown) => (typeof v === "number" && Number.isFinite(v) ? v : null);
  if (d.ok !== true) {
    return { ok: false, state: "", headline: str(d.error) || "Corvex did not say how task pickup stands.", fix: "", vaults: "", today: "", canTurnOn: false, paused: false };
  }
  const state = str(d.state) || "unknown";
  const v = num(d.vaults);
  const used = num(d.tasks_used);
  const cap = num(d.tasks_cap);
  const today = used === null ? "" : cap === null ? `${used} ${used === 1 ? "task" : "tasks"} today` : `${used} of ${cap} tasks today`;
  return {
    ok: true,
    state,
    headline: str(d.title) || HEADLINE[state] || HEADLINE.unknown!,
    fix: str(d.fix),
    vaults: v === null ? "" : v === 1 ? "1 vault" : `${v} vaults`,
    today,
    canTurnOn: d.can_turn_on === true && state !== "active",
    paused: state === "paused",
  };
}

// --- Turning pickup on -------------------------------------------------

export interface Budget {
  tasks: string;
  tokens: string;
}

// The plan's proposed budget as the form's fields; what is not a whole
// number stays empty for the person to fill in.
export function budgetFields(proposed: unknown): Budget {
  const out: Budget = { tasks: "", tokens: "" };
  if (proposed && typeof proposed === "object" && !Array.isArray(proposed)) {
    for (const k of ["tasks", "tokens"] as const) {
      const v = (proposed as Record<string, unknown>)[k];
      if (typeof v === "number" && Number.isSafeInteger(v) && v >= 0) out[k] = String(v);
    }
  }
  return out;
}

// The budget to send, or the sentence that says what is wrong with it.
export function budgetOf(fields: Budget): { ok: true; budget: Record<string, number> | null } | { ok: false; error: string } {
  const budget: Record<string, number> = {};
  for (const [k, label] of [["tasks", "tasks a day"], ["tokens", "tokens a day"]] as const) {
    const t = fields[k].trim();
    if (!t) continue;
    if (!/^\d+$/.test(t) || !Number.isSafeInteger(Number(t))) return { ok: false, error: `The ${label} must be a whole number, 0 or more.` };
    budget[k] = Number(t);
  }
  return { ok: true, budget: Object.keys(budget).length ? budget : null };
}

export interface TurnOnPlan {
  ok: true;
  vaults: { id: string; name: string }[];
  ids: string[];
  daily_budget: unknown;
  prev_optin_id: string | null;
}

export function turnOnArgs(cwd: string, plan: TurnOnPlan, chosen: readonly string[], fields: Budget):
  | { ok: true; args: { cwd: string; vaults: string[]; dailyBudget?: Record<string, number>; prevOptinId?: string } }
  | { ok: false; error: string } {
  const vaults = plan.ids.filter((id) => chosen.includes(id));
  if (!vaults.length) return { ok: false, error: "Choose at least one vault to pick up tasks from." };
  const b = budgetOf(fields);
  if (!b.ok) return b;
  return {
    ok: true,
    args: { cwd, vaults, ...(b.budget ? { dailyBudget: b.budget } : {}), ...(plan.prev_optin_id ? { prevOptinId: plan.prev_optin_id } : {}) },
  };
}

// --- Starting a session on a task --------------------------------------

// The session a task's brief starts: the first installed agent that takes
// a first message at start (Claude Code takes it as its prompt; a chat
// agent gets it once it runs), in the project's folder.
export function taskSession(profiles: readonly AgentProfile[], place: { root: string; host?: string | null }, title: string, brief: string): { request: SessionStart; sendAfter: boolean } | null {
  const agent = profiles.find((p) => p.driver === "claude-pty") ?? profiles.find((p) => p.driver === "acp");
  if (!agent) return null;
  const pty = agent.driver === "claude-pty";
  return {
    request: {
      agent: agent.id,
      driver: pty ? "claude-pty" : "acp",
      ...(pty ? { stream: true, prompt: brief } : {}),
      cwd: place.root,
      projectRoot: place.root,
      ...(place.host ? { host: place.host } : {}),
      title,
      startedBy: "person",
    },
    sendAfter: !pty,
  };
}

// What the detail view says about its own read of the task: why it shows
// the list's record instead (a refusal or failure), or that what it shows
// is an earlier answer. Null when the read is fresh, or still going.
export function detailNote(shown: unknown, number: number): { tone: "error" | "stale"; text: string } | null {
  if (!shown || typeof shown !== "object") return null;
  const s = shown as { ok?: unknown; error?: unknown; code?: unknown; task?: unknown; stale?: unknown };
  if (s.ok !== true) {
    if (s.code === "account_changed") return { tone: "error", text: "The signed-in account changed while the task was read. What is shown is from the list; pick the task again to read it afresh." };
    const why = typeof s.error === "string" && s.error.trim() ? s.error.trim().replace(/\.$/, "") : "Corvex gave no reason";
    return { tone: "error", text: `Task #${number} could not be read in full (${why}). What is shown is from the list, which may be older.` };
  }
  if (s.task === null) return { tone: "error", text: `Corvex holds no record of task #${number} now. What is shown is from the list, which may be older.` };
  const st = s.stale && typeof s.stale === "object" ? (s.stale as { age_s?: unknown; error?: unknown }) : null;
  if (st) {
    const age = typeof st.age_s === "number" && Number.isFinite(st.age_s) && st.age_s >= 0 ? st.age_s : null;
    const when = age === null ? "earlier" : age < 90 ? `${Math.round(age)} s ago` : age < 5400 ? `${Math.round(age / 60)} min ago` : `${Math.round(age / 3600)} h ago`;
    const why = typeof st.error === "string" && st.error.trim() ? ` because Corvex could not be reached now (${st.error.trim().replace(/\.$/, "")})` : "";
    return { tone: "stale", text: `Not fresh: this is the task as read ${when}${why}. Refresh to read it again.` };
  }
  return null;
}
