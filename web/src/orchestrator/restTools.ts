// The tools past sessions and folders: the team's shared tasks and vault
// (through this computer's Corvex), knowledge and history, notices and
// reminders, the Orchestrator's own conversations, and offering a session.
import { invoke, sentenceOf } from "../bridge";
import { patchSession, sessionById, sessionControl, sessions, type Session } from "../state/sessions";
import { addNeed, resolveNeed } from "../state/needs";
import { openTab } from "../state/workbench";
import { askPerson } from "./cards";
import { moveEverything as moveAll, turnsDone } from "../state/moves";
import { toast } from "../state/toasts";
import { openOnReturn, tellPerson } from "./notices";
import { nextTickAt } from "./pacemaker";
import { deliverWhenFree } from "./reminders";
import { type Caller, callerName } from "./caller";
import { type Args, bool, int, need, oneLine, projectOf, refuse, str } from "./find";
import { conversationNamed, moveHost, projectAt, sessionNamed, taskNumber } from "./target";
import { dropQueued, saveSchedule, schedule, setBudget, setKey, shareOf, runningFor } from "./budget";
import { type Ctx, allowedAt, deliver, keepView, startFor } from "./sessionTools";
import { startWith } from "./delivery";
import { type Words, appWords, quoted, titleFromOf, titleOf } from "./words";
import type { LogEvent } from "../bridge/commands/cloudCommands";
import { placeOf } from "./place";
import { observeGuard } from "./projectTools";
import { asksFirst, carry, loadHostNames, saidBy, writtenBy } from "./permits";
import { orch, queenModel } from "./store";

// The project directory (and host) a tool's `project`/`session` names, as
// the one resolver finds it.
export const where = (a: Args, by: Ctx["caller"], key = "project") => projectAt(a, by, key);
export { taskNumber };

export async function status(c: Ctx) {
  const cwd = str(c.args, "cwd");
  return invoke("cloud_status", cwd ? { cwd } : {});
}

const ACTIVE = new Set(["proposed", "open", "claimed", "submitted"]);

export async function tasks(c: Ctx) {
  const state = str(c.args, "state") || "active";
  const places = str(c.args, "project") ? [where(c.args, c.caller)] : [...new Map(sessions.list.filter((s) => !s.orchestrator).map((s) => [projectOf(s), s.host ? { cwd: projectOf(s), host: s.host } : { cwd: projectOf(s) }])).values()];
  const out: Record<string, unknown>[] = [];
  const errors: string[] = [];
  for (const at of places) {
    try {
      const got = (await invoke("cloud_tasks", at)) as unknown as Record<string, unknown> | null;
      const list = (Array.isArray(got?.tasks) ? got!.tasks : Array.isArray(got) ? got : []) as Record<string, unknown>[];
      for (const t of list) {
        const st = String(t.state ?? "");
        if (state === "all" || (state === "active" ? ACTIVE.has(st) : st === state)) out.push({ project: at.cwd, ...t, ...proposedTitle(at.cwd, t.title) });
      }
    } catch (e) {
      if (str(c.args, "project")) throw e;
      errors.push(`${at.cwd}: ${e instanceof Error ? e.message : String(e)}`);
    }
  }
  out.sort((a, b) => (a.priority === "high" ? 0 : 1) - (b.priority === "high" ? 0 : 1) || Number(a.number ?? 0) - Number(b.number ?? 0));
  return errors.length ? { tasks: out, not_read: errors } : { tasks: out };
}

export async function pipelines(c: Ctx) {
  const at = where(c.args, c.caller);
  return invoke("pipelines_poll", { ...at, auto: false });
}

// The calling conversation's own flag decides; a yes the person gave on that
// conversation's card for this call counts as the answer.
async function askFirst(c: Ctx, title: string, detail: string, expired?: AbortSignal): Promise<void> {
  if (!asksFirst(c.caller)) return;
  if (c.approved) return;
  // Drawn from the call like the gate's card, with what it comes to.
  const yes = await askPerson({ kind: "approval", title, detail, data: { tool: c.tool, input: c.args }, ...(c.target ? { target: { key: c.target.key, words: c.target.words } } : {}) }, expired);
  if (!yes) refuse("The person declined this action.");
}

export async function proposeTask(c: Ctx, expired?: AbortSignal) {
  const at = where(c.args, c.caller);
  const title = need(c.args, "title");
  if (title.length < 5 || title.length > 180) refuse("title is one line of 5–180 characters.");
  const acceptance = need(c.args, "acceptance");
  let goal = str(c.args, "goal");
  if (typeof c.args.separate_from === "number") goal = `${goal}\n\nKept separate from #${c.args.separate_from}: ${str(c.args, "why") || "no reason given"}`.trim();
  await askFirst(c, `The Orchestrator proposes a task: ${title}`, acceptance, expired);
  const got = await invoke("cloud_task_propose", { ...at, title, acceptance, ...(goal ? { goal } : {}) });
  proposed.set(`${at.cwd}\u0000${title}`, saidBy(c.caller, title));
  return got;
}

// Tasks proposed here in this run, by project and title: their titles are
// the proposing conversation's words. A task made outside the app (another
// computer, the companion's own tools) carries no origin.
const proposed = new Map<string, Words>();

function proposedTitle(project: string, title: unknown): { title?: Words } {
  const w = typeof title === "string" ? proposed.get(`${project}\u0000${title}`) : undefined;
  return w ? { title: w } : {};
}

export async function taskDecide(c: Ctx, expired?: AbortSignal) {
  const at = where(c.args, c.caller);
  const number = taskNumber(c.args.number);
  if (typeof c.args.accept !== "boolean") refuse("accept is true or false.");
  const reason = str(c.args, "reason");
  if (c.args.accept === false && !reason) refuse("reason is needed when declining.");
  await askFirst(c, `The Orchestrator ${c.args.accept ? "accepts" : "declines"} task #${number}`, reason, expired);
  return invoke("task_act", { ...at, verb: "decide", number, accept: c.args.accept as boolean, ...(reason ? { reason } : {}) });
}

export async function taskPriority(c: Ctx, expired?: AbortSignal) {
  const at = where(c.args, c.caller);
  const number = taskNumber(c.args.task);
  const priority = need(c.args, "priority");
  if (priority !== "high" && priority !== "normal") refuse("priority is high or normal.");
  let labels: string[] | undefined;
  if (Array.isArray(c.args.labels)) {
    labels = c.args.labels.map(String);
    if (labels.length > 16 || labels.some((l) => !/^[a-z0-9-]{1,32}$/.test(l))) refuse("labels are at most 16, each 1–32 of a-z, 0-9 and -.");
  }
  await askFirst(c, `The Orchestrator sets task #${number} to ${priority}`, labels ? labels.join(", ") : "", expired);
  return invoke("task_priority", { ...at, local: false, number, priority, ...(labels ? { labels } : {}) });
}

export async function post(c: Ctx) {
  const at = where(c.args, c.caller);
  const text = need(c.args, "text");
  if (new TextEncoder().encode(text).length > 65536) refuse("text is at most 64 KB.");
  const kind = str(c.args, "kind") || "question";
  if (kind !== "question" && kind !== "progress") refuse("kind is question or progress.");
  const status = await invoke("cloud_status", { cwd: at.cwd, ...(at.host ? { host: at.host } : {}) });
  const project = status.project ?? null;
  const workspace = status.workspace ?? "";
  if (!project?.shared || !project.vault || !workspace) refuse(`${at.cwd} is not shared with a vault of your team; nothing was posted.`);
  return invoke("bus_cloud_post", { address: `#${workspace}/${project!.vault}`, message: text, category: kind, projectRoot: at.cwd, session: c.caller.session, ...(at.host ? { host: at.host } : {}) });
}

export async function startOnTask(c: Ctx, expired?: AbortSignal) {
  const at = where(c.args, c.caller);
  const number = taskNumber(c.args.task);
  const existing = str(c.args, "session");
  // A start goes where the card that allowed it said; a running session is given the task.
  const approved = existing ? c.approved === true : allowedAt(c, c.target?.place ?? placeOf({ cwd: at.cwd, ...(at.host ? { host: at.host } : {}) }, await loadHostNames()));
  await observeGuard(at.cwd, `put a session on task #${number}`, expired, approved, c);
  // The task's record sits under `task`; a read that failed starts on it as an open task.
  const got = await invoke("cloud_task_show", { ...at, number });
  const task = got.ok ? got.task : null;
  const title = task?.title || `task ${number}`;
  const state = task?.state ?? "open";
  if (existing) {
    const s = c.target?.session ?? sessionNamed(existing, c.caller);
    if (state === "submitted" && s.task === number) refuse("The session that did the work cannot verify it; pick another session.");
    // The task's title is the companion's; handing it over is the caller's act.
    const text = state === "submitted" ? `Verify shared task #${number} "${title}" (never change it): check its result and evidence through ctx_tasks.` : `Work on shared task #${number} "${title}": claim it through ctx_tasks, do it, and submit the result with evidence.`;
    carry("task handed over", c.caller, s.id);
    await deliver(s, saidBy(c.caller, text));
    patchSession(s.id, { task: number });
    return { given: s.title, task: number, state };
  }
  const role = str(c.args, "role") || (state === "submitted" ? "reviewer" : "coder");
  const prompt = state === "submitted" ? `Verify shared task #${number} "${title}" (never change it).` : `Claim shared task #${number} "${title}" through ctx_tasks, work on it and submit the result with evidence.`;
  return startFor({ name: appWords(`#${number} ${title}`), cwd: at.cwd, prompt: saidBy(c.caller, prompt), role, agent: str(c.args, "agent"), folder: str(c.args, "folder"), task: number, ...(at.host ? { host: at.host } : {}) }, c.caller);
}

// ---- the budget -----------------------------------------------------------

function conversationId(ref: string, caller: Caller): string {
  if (!ref) return caller.session;
  return conversationNamed(ref, caller).id;
}

// When a conversation's next plan tick is due; null while it does not work on its own.
function tickDue(id: string): string | null {
  const at = nextTickAt(id);
  return at === null ? null : new Date(Math.max(at, Date.now())).toISOString();
}

// The person's title, not one the Orchestrator gave (itself or by renaming).
const isMasterplan = (id: string): boolean => sessionById(id)?.title === "Masterplan" && sessionById(id)?.titledBy !== "orchestrator";

export async function budget(c: Ctx, expired?: AbortSignal) {
  const action = str(c.args, "action") || "get";
  const me = c.caller.session;
  const b = schedule.budget;
  if (action === "get") {
    const queens = sessions.list.filter((s) => s.orchestrator);
    return {
      you: me ? { conversation: sessionById(me)?.title ?? me, plan_scope: b.scopes[me] ?? null, works_on_its_own: b.on.includes(me), next_tick: tickDue(me) } : null,
      total: b.total,
      tick_minutes: b.tick_minutes,
      conversations: queens.map((q) => ({ conversation: q.title, key: q.id, share: shareOf(q.id), runs: runningFor(q.id), plan_scope: b.scopes[q.id] ?? null, hold: b.holds[q.id] ?? null, works_on_its_own: b.on.includes(q.id), next_tick: tickDue(q.id) })),
      queue: schedule.queue.length,
    };
  }
  if (action === "set") {
    if (!isMasterplan(me)) refuse('Only the Masterplan conversation (the one the person titled exactly "Masterplan") may set the budget.');
    const total = c.args.total === undefined ? b.total : int(c.args, "total", b.total, 1, 64);
    const tick = c.args.tick_minutes === undefined ? b.tick_minutes : int(c.args, "tick_minutes", b.tick_minutes, 5, 240);
    const shares = { ...b.shares };
    if (c.args.shares && typeof c.args.shares === "object") {
      for (const [k, v] of Object.entries(c.args.shares as Record<string, unknown>)) {
        const id = conversationId(k, c.caller);
        if (v === null) delete shares[id];
        else if (typeof v === "number" && v >= 0 && v <= 64) shares[id] = Math.trunc(v);
        else refuse("A share is 0–64 sessions, or null for the fair share.");
      }
    }
    // Shares of conversations that are gone are dropped.
    for (const k of Object.keys(shares)) if (!sessionById(k)?.orchestrator) delete shares[k];
    const yes = await askPerson({ kind: "budget", title: "The Orchestrator sets the session budget", detail: `total ${total}, a plan tick every ${tick} min, shares ${JSON.stringify(shares)}` }, expired);
    if (!yes) refuse("The person declined this action.");
    setBudget("budget", { ...b, total, tick_minutes: tick, shares });
    await saveSchedule();
    return { total, tick_minutes: tick, shares };
  }
  if (action === "scope" || action === "hold") {
    const target = conversationId(str(c.args, "conversation"), c.caller);
    if (target !== me) {
      if (!isMasterplan(me)) refuse("A conversation sets only its own; Masterplan may set another's.");
      const yes = await askPerson({ kind: "budget", title: `The Orchestrator changes ${sessionById(target)?.title ?? target}'s ${action}`, detail: JSON.stringify(c.args[action === "scope" ? "plan_scope" : "hold"] ?? null) }, expired);
      if (!yes) refuse("The person declined this action.");
    }
    if (action === "scope") {
      const scope = c.args.plan_scope && typeof c.args.plan_scope === "object" && Object.keys(c.args.plan_scope).length ? c.args.plan_scope : null;
      setKey("scopes", target, scope ?? undefined);
    } else {
      const hold = c.args.hold && typeof c.args.hold === "object" ? c.args.hold : null;
      setKey("holds", target, hold ?? undefined);
    }
    await saveSchedule();
    return { conversation: sessionById(target)?.title ?? target, [action]: action === "scope" ? schedule.budget.scopes[target] ?? null : schedule.budget.holds[target] ?? null, works_on_its_own: schedule.budget.on.includes(target) };
  }
  if (action === "queue") {
    const only = str(c.args, "conversation") ? conversationId(str(c.args, "conversation"), c.caller) : "";
    return { queue: schedule.queue.filter((q) => !only || q.caller.session === only).map((q, i) => ({ id: q.id, position: i + 1, name: q.plan.name.text, conversation: sessionById(q.caller.session)?.title ?? q.caller.session, since: new Date(q.at).toISOString() })) };
  }
  if (action === "cancel") {
    const id = need(c.args, "id");
    const n = dropQueued(id, me, isMasterplan(me));
    if (!n) refuse(`No queued start ${id} of this conversation.`);
    return { cancelled: n };
  }
  return refuse("action is get, set, scope, hold, queue or cancel.");
}

// ---- knowledge and history -------------------------------------------------

export async function knowledge(c: Ctx) {
  const at = where(c.args, c.caller);
  const query = str(c.args, "query");
  return invoke("project_knowledge", { ...at, limit: int(c.args, "limit", 40, 1, 200), ...(query ? { query } : {}) });
}

export async function docs(c: Ctx) {
  const at = where(c.args, c.caller);
  const page = str(c.args, "page");
  if (page) return invoke("project_doc", { ...at, id: page });
  const query = str(c.args, "query");
  return invoke("project_docs", { ...at, ...(query ? { query } : {}) });
}

// Which of the tool's kinds a fact of the Orchestrator's memory is.
export function memoryKind(f: Record<string, unknown>): string {
  const k = String(f.kind ?? f.category ?? "").toLowerCase();
  if (k === "person" || k === "preference" || k === "decision") return "person";
  if (k === "agent" || k === "reminder" || k === "episode") return k;
  return "other";
}

export async function memory(c: Ctx) {
  const kind = str(c.args, "kind") || "all";
  const words = str(c.args, "query").toLowerCase().split(/\s+/).filter(Boolean);
  const got = await invoke("queen_memory", {});
  if (!got.ok) refuse(got.reason ?? "The Orchestrator's memory could not be read.");
  const facts = got.facts;
  const hits = facts.filter((f) => (kind === "all" || memoryKind(f) === kind) && words.every((w) => JSON.stringify(f).toLowerCase().includes(w)));
  return { facts: hits.map((f) => ({ kind: memoryKind(f), ...f })), total: hits.length };
}

// A time as the history tool takes it, in milliseconds since 1970.
export function timeOf(text: string, now = new Date()): number {
  const t = text.trim().toLowerCase();
  const day = new Date(now);
  day.setHours(0, 0, 0, 0);
  if (t === "today") return day.getTime();
  if (t === "yesterday") return day.getTime() - 86_400_000;
  const ago = /^(\d+)\s*(m|h|d)$/.exec(t);
  if (ago) return now.getTime() - Number(ago[1]) * { m: 60_000, h: 3_600_000, d: 86_400_000 }[ago[2] as "m" | "h" | "d"];
  const hm = /^(\d{1,2}):(\d{2})$/.exec(t);
  if (hm) return day.getTime() + (Number(hm[1]) * 60 + Number(hm[2])) * 60_000;
  if (/^\d{4}-\d{2}-\d{2}$/.test(t)) {
    const [y, m, d] = t.split("-").map(Number);
    return new Date(y!, m! - 1, d!).getTime();
  }
  const parsed = Date.parse(text.trim());
  if (Number.isNaN(parsed)) refuse(`"${text}" is not a time: HH:MM, an ISO date, an RFC 3339 time, today, yesterday, 30m, 24h or 7d.`);
  return parsed;
}

export async function history(c: Ctx) {
  const args: Record<string, unknown> = { since: timeOf(str(c.args, "since") || "7d"), limit: int(c.args, "limit", 200, 1, 1000) };
  if (str(c.args, "until")) args.until = timeOf(str(c.args, "until"));
  for (const [from, to] of [["project", "project"], ["session", "session"], ["query", "query"], ["kind", "kind"], ["conversation", "conv"], ["not_conversation", "notConv"]] as const) {
    const v = str(c.args, from);
    if (v) args[to] = v;
  }
  // The logbook says what happened; the Orchestrator's own memory beside it
  // what it made of it. A memory that cannot be read says why, and the
  // events still come.
  const [events, memory] = await Promise.all([
    invoke("logbook_query", args),
    invoke("logbook_memory", {}).catch((e: unknown) => ({ ok: false, reason: sentenceOf(e), episodes: [], procedures: [], gotchas: [] })),
  ]);
  const lists = { episodes: memory?.episodes ?? [], procedures: memory?.procedures ?? [], gotchas: memory?.gotchas ?? [] };
  const unread = memory?.ok === false ? { memory_not_read: typeof memory.reason === "string" && memory.reason ? memory.reason : "The Orchestrator's memory could not be read." } : {};
  return { ...events, events: (events?.events ?? []).map(eventWords), ...lists, ...unread };
}

// An event of the logbook quotes a session's title and, for a
// conversation's action, the names it passed: the session's title keeps who
// set it, the summary is the acting conversation's words.
function eventWords(e: LogEvent): unknown {
  const s = e.key ? sessionById(e.key) : undefined;
  const conv = e.conv && sessionById(e.conv) ? e.conv : "";
  const parts = [...(s ? [titleOf(s)] : []), ...(conv ? [writtenBy(conv, e.summary ?? "")] : [])];
  return parts.length ? quoted(e, parts) : e;
}

export async function related(c: Ctx) {
  const at = where(c.args, c.caller);
  let id = str(c.args, "entry");
  if (!id) {
    const query = need(c.args, "query");
    const found = await invoke("project_knowledge", { ...at, query, limit: 1 });
    const first = found.facts[0];
    id = first?.key ? `${first.category}/${first.key}` : "";
    if (!id) refuse(`No entry matches "${query}".`);
  }
  return invoke("knowledge_related", { ...at, id, depth: int(c.args, "depth", 2, 1, 3) });
}

// ---- notices and offers -----------------------------------------------------

export async function notify(c: Ctx) {
  const title = need(c.args, "title");
  const body = oneLine(str(c.args, "body"), 240);
  const s = str(c.args, "session") ? c.target?.session ?? sessionNamed(str(c.args, "session"), c.caller) : undefined;
  const told = await tellPerson(title, body, c.args.urgent === true);
  if (s && told.sent) openOnReturn(s.id, showSession);
  return told;
}

function showSession(id: string): void {
  const s = sessionById(id);
  if (!s) return;
  openTab({ key: s.kind === "terminal" ? `terminal:${s.id}` : `chat:${s.id}`, kind: s.kind === "terminal" ? "terminal" : "chat", title: s.title, sessionId: s.id });
}

export async function open(c: Ctx) {
  const s = c.target?.session ?? sessionNamed(need(c.args, "session"), c.caller);
  const key = `offer:${s.id}`;
  addNeed({
    key,
    kind: "plan",
    sessionId: s.id,
    title: `The Orchestrator offers ${s.title}`,
    actions: [
      { label: "Open", primary: true, run: () => { resolveNeed(key); showSession(s.id); } },
      { label: "Dismiss", run: () => resolveNeed(key) },
    ],
  });
  return { offered: s.title };
}

// ---- the Orchestrator's conversations ----------------------------------------

export async function conversationTitle(c: Ctx) {
  if (c.caller.kind !== "queen") refuse("Only an Orchestrator conversation names itself.");
  const title = need(c.args, "title");
  const words = title.split(/\s+/).filter(Boolean).length;
  if (words < 1 || words > 8) refuse("title is two to five words.");
  const me = sessionById(c.caller.session);
  if (!me) refuse("This conversation is not one of this app's.");
  if (me!.title === "General") refuse('The main conversation "General" keeps its name.');
  // The main conversation is found by that name: no other takes it.
  if (title.toLowerCase() === "general") refuse('"General" is the main conversation\'s name; pick another.');
  await sessionControl()?.rename(me!.id, title);
  patchSession(me!.id, { titledBy: "orchestrator", titleFrom: titleFromOf(saidBy(c.caller, title)) });
  return { title };
}

export async function conversationStart(c: Ctx) {
  const title = need(c.args, "title");
  const text = need(c.args, "text");
  const ctl = sessionControl();
  if (!ctl?.start) refuse("The sessions are not ready yet; try again in a moment.");
  const me = c.caller.session ? sessionById(c.caller.session) : undefined;
  const model = await queenModel();
  const mandate = saidBy(c.caller, text);
  const started = await keepView(() => startWith(ctl!, {
    agent: me?.agent ?? "claude",
    driver: me?.kind === "acp" ? "acp" : "claude-pty",
    stream: me?.kind !== "acp",
    cwd: me?.cwd ?? "~",
    title,
    startedBy: "orchestrator",
    behind: true,
    orchestrator: true,
    // A new topic asks the person as its caller does, or as the switch says.
    queenAsk: carry("topic start", c.caller) || orch.rules.askFirst,
    ...(model?.model && (me?.agent ?? "claude") === "claude" ? { model: model.model } : {}),
    ...(model?.effort && (me?.agent ?? "claude") === "claude" ? { effort: model.effort } : {}),
    ...(model?.modelSource && (me?.agent ?? "claude") === "claude" ? { modelSource: model.modelSource, balance: true } : {}),
  }, me?.kind !== "acp" ? mandate : undefined));
  patchSession(started.id, { titledBy: "orchestrator", titleFrom: titleFromOf(saidBy(c.caller, title)) });
  if (me?.kind === "acp") await deliver(sessionById(started.id) ?? started, mandate);
  return { started: title, key: started.id };
}

export async function conversationMessage(c: Ctx) {
  const q = c.target?.session ?? conversationNamed(need(c.args, "conversation"), c.caller);
  const text = need(c.args, "text");
  // Whoever holds these words asks as the caller did when it wrote them.
  const said = saidBy(c.caller, text);
  carry("conversation message", c.caller, q.id);
  if (q.state === "ended") {
    await sessionControl()?.restart(q.id, { behind: true });
  } else if (q.state === "working" && q.kind === "acp") {
    // An agent in its turn refuses a message: it gets it once its turn ends.
    await deliverWhenFree(q.id, said);
    return { sent: true, conversation: q.title, when: "once its current turn ends" };
  }
  await deliver(sessionById(q.id) ?? q, said);
  return { sent: true, conversation: q.title };
}

export async function moveEverything(c: Ctx, expired?: AbortSignal) {
  const loaded = await invoke("remote_hosts_load").catch(() => null);
  const d = loaded?.registry?.default;
  // The host as the call's target names it: the one given, else the default.
  const host = moveHost(c.args, typeof d === "string" ? { default: d } : {});
  if (!host) refuse("No default host is set in Settings › Remote computers; nothing was moved.");
  if (host === "local") refuse("local is this computer; name a host to move to. Nothing was moved.");
  if (loaded && !loaded.aliases.includes(host) && !loaded.registry.hosts.some((h) => h.alias === host))
    refuse(`${host} is not a host of Settings › Remote computers; nothing was moved.`);
  // The conversation that asks is in its turn: it follows once that ends.
  const me = c.caller.kind === "queen" ? sessionById(c.caller.session) : undefined;
  // The person says yes here, seeing what would go, unless they allowed this
  // very call on the conversation's own card. No flag is trusted for it: the
  // start that would have carried it may not have.
  if (!c.approved) {
    const here = sessions.list.filter((s) => !s.host && s.state !== "ended");
    const yes = await askPerson({
      kind: "approval",
      title: `${callerName(c.caller, (id) => sessionById(id)?.title)} wants to move everything to ${host}`,
      detail: here.length ? `${here.length} session${here.length === 1 ? "" : "s"} of this computer: ${here.map((s) => s.title).join(", ")}` : "No session runs on this computer.",
      data: { tool: c.tool, input: c.args },
      target: { key: c.target?.key ?? `host:${host}`, words: host },
      allowLabel: "Move everything",
      denyLabel: "Keep them here",
    }, expired);
    if (!yes) refuse("The person kept everything on this computer; nothing was moved.");
  }
  const stays = me && !me.host && me.kind !== "acp" ? [me.id] : [];
  const out = await keepView(() =>
    moveAll(host, { expired, later: { ids: stays, why: `It asked for this move; it follows to ${host} once its turn ends.` } }),
  );
  // The person sees the outcome too, not only the Orchestrator.
  // A folder's reason tells more than a conversation's kind: it leads.
  const stayed = out.not_moved.filter((n) => !stays.includes(n.key)).sort((a, b) => Number(Boolean(sessionById(a.key)?.orchestrator)) - Number(Boolean(sessionById(b.key)?.orchestrator)));
  const head = out.moved.length ? `${out.moved.length} session${out.moved.length === 1 ? "" : "s"} moved to ${host}.` : `Nothing moved to ${host}.`;
  const first = stayed[0] ? ` ${stayed[0].session} stayed: ${stayed[0].why}${stayed.length > 1 ? ` (${stayed.length - 1} more stayed too.)` : ""}` : "";
  if (out.moved.length) toast.done(head + first);
  else if (stayed.length) toast.error(head + first);
  if (stays.length) {
    void turnsDone(stays)
      .then(() => keepView(() => moveAll(host, { only: stays })))
      .then((late) => {
        for (const n of late.not_moved) toast.error(`${n.session} did not move to ${host}: ${n.why}`);
      })
      .catch((error) => toast.error(error));
  }
  return out;
}

export { bool };
