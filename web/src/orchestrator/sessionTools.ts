// The tools that see and steer sessions. Each goes through the same session
// control and commands the person's own clicks use, so what the Orchestrator
// starts shows in the sidebar like any other session, marked as its own.
import { invoke, sentenceOf } from "../bridge";
import type { AgentProfile } from "../bridge/commands/agents";
import type { Transcript } from "../bridge/commands/surface";
import { needs } from "../state/needs";
import { type Session, type SessionStart, patchSession, sessionById, sessionControl, sessions } from "../state/sessions";
import { type Caller, callerName } from "./caller";
import {
  type Args,
  baseName,
  bool,
  capOf,
  cut,
  findProject,
  fit,
  int,
  need,
  oneLine,
  projectOf,
  refuse,
  since,
  stateWord,
  str,
} from "./find";
import { askPerson } from "./cards";
import { type Touched, busFilesOf, busTasksOf, conflictsOf, recentFiles, touchedOf } from "./conflicts";
import { showTab, workbench } from "../state/workbench";
import { addFolder, folderOf, observeGuard } from "./projectTools";
import { asksFirst, carry, loadHostNames, saidBy, writtenBy } from "./permits";
import { type Place, placeKey, placeOf } from "./place";
import { type Target, closedNamed, sessionNamed, targetOf } from "./target";
import { type StartPlan, budgetAllows, enqueue, runningFor, schedule, shareOf } from "./budget";
import { answerQuestion, deliver, deliverWhenFree, startWith } from "./delivery";
import { type TitleFrom, type Words, appWords, quoted, titleFromOf, titleOf, words } from "./words";
import { type Closed, type Item, addItem, itemsHeard, noteClosed, orch, scheduleKeep, setOrch } from "./store";
import { act, agentState, withoutBrief } from "../state/agentEvents";

// What the Orchestrator starts opens as a tab, but the person's view stays
// where it was: they open it when they choose. Its starts open their tabs
// behind (`behind`); this brings back the view for what still shows a tab
// (a move).
export async function keepView<T>(start: () => Promise<T>): Promise<T> {
  const pane = workbench.focusedPane;
  const before = workbench.active[pane];
  try {
    return await start();
  } finally {
    if (before && workbench.active[pane] !== before && workbench.tabs.some((t) => t.key === before)) showTab(before);
  }
}

export interface Ctx {
  args: Args;
  caller: Caller;
  tool: string;
  // The person allowed this very call on the conversation's own card.
  approved?: boolean;
  // What that card said the call comes to (its target's key).
  shown?: string;
  // What the call acts on, found once before it runs (target.ts).
  target?: Target;
}

// The session the call acts on: the call's target, else the same resolver.
export function actsOn(c: Pick<Ctx, "args" | "caller" | "target">): Session {
  return c.target?.session ?? sessionNamed(need(c.args, "session"), c.caller);
}

// The person allowed this start on a card that named this very place.
// `shown` is the key of the target its card named: a start's own, or a
// target (a task's start) that comes to this place.
export const allowedAt = (c: Ctx, place: Place): boolean =>
  c.approved === true &&
  (c.shown === `start:${placeKey(place)}` || (!!c.shown && c.shown === c.target?.key && !!c.target.place && placeKey(c.target.place) === placeKey(place)));

function control() {
  const c = sessionControl();
  if (!c) refuse("The sessions are not ready yet; try again in a moment.");
  return c!;
}

let profiles: Promise<AgentProfile[]> | null = null;
export function agentProfiles(): Promise<AgentProfile[]> {
  profiles ??= invoke("agent_profiles").then(
    (p) => (Array.isArray(p) ? p : []),
    () => {
      profiles = null;
      return [];
    },
  );
  return profiles;
}
export function forgetProfiles(): void {
  profiles = null;
}

function lastReply(id: string): string {
  const list = itemsHeard(id);
  for (let i = list.length - 1; i >= 0; i--) if (list[i]!.kind === "reply") return list[i]!.text;
  return "";
}

function doing(s: Session): string {
  const asks = needs.items.find((n) => n.sessionId === s.id);
  if (asks) return oneLine(asks.title, 200);
  const list = itemsHeard(s.id);
  const last = list[list.length - 1];
  return last && last.kind === "tool" ? `running ${last.tool ?? "a tool"}` : "";
}

// A session as the reading tools show it: its title with who set it, what
// it said as its own words.
function row(s: Session, detail: boolean, touched?: readonly Touched[]) {
  const out: Record<string, unknown> = {
    key: s.id,
    name: titleOf(s),
    role: s.role ?? null,
    folder: folderOf(s) ?? null,
    project: baseName(projectOf(s)),
    state: stateWord(s),
    for: since((s.stateSince as number | undefined) ?? s.createdAt),
    host: s.host ?? "this computer",
    agent: s.agent,
    by: s.startedBy === "orchestrator" ? "orchestrator" : "person",
  };
  const what = doing(s);
  if (what) out.doing = what;
  const reply = lastReply(s.id);
  if (reply) out.last = writtenBy(s.id, detail ? cut(reply, 4000) : oneLine(reply, 200));
  if (detail) {
    out.directory = s.worktree ?? s.cwd;
    const changed = recentFiles(touched);
    if (changed.length) out.files = changed.slice(-40);
  }
  return out;
}

export async function overview(c: Ctx) {
  const detail = bool(c.args, "detail");
  const list = sessions.list.filter((s) => !s.orchestrator);
  const folders: Record<string, string[]> = {};
  for (const [root, names] of Object.entries(orch.folders)) if (names.length) folders[baseName(root)] = [...names];
  const hosts = new Map<string, number>();
  for (const s of list) if (s.state !== "ended") hosts.set(s.host ?? "this computer", (hosts.get(s.host ?? "this computer") ?? 0) + 1);
  const queens = sessions.list
    .filter((s) => s.orchestrator)
    .map((s) => ({ key: s.id, name: titleOf(s), state: stateWord(s), context_tokens: (s.contextTokens as number | undefined) ?? null, wakes_today: (s.wakesToday as number | undefined) ?? 0, tokens_today: (s.tokensToday as number | undefined) ?? 0 }));
  const [touched, snap] = await Promise.all([touchedOf(list), invoke("bus_snapshot").catch(() => null)]);
  const conflicts = conflictsOf(list, touched, Date.now(), busTasksOf(snap?.messages), busFilesOf(snap?.messages));
  // Conflicts name sessions by their titles, and go by what they posted on the bus.
  const told = JSON.stringify(conflicts);
  const named = list.filter((s) => told.includes(JSON.stringify(s.title).slice(1, -1)));
  const answer: Record<string, unknown> = {
    sessions: list.map((s) => row(s, detail, touched.get(s.id))),
    conflicts: quoted(conflicts, [...named.map(titleOf), ...named.map((s) => writtenBy(s.id, ""))]),
    folders,
    hosts: [...hosts].map(([host, running]) => ({ host, running, folders: [...new Set(list.filter((x) => x.state !== "ended" && (x.host ?? "this computer") === host).map((x) => baseName(projectOf(x))))] })),
    // The Orchestrators' working-session budget: what is left of it, and of the caller's share.
    free_slots: { total: Math.max(0, schedule.budget.total - runningFor("")), ...(c.caller.kind === "queen" ? { yours: Math.max(0, Math.min(shareOf(c.caller.session) - runningFor(c.caller.session), schedule.budget.total - runningFor(""))) } : {}) },
    queens,
  };
  if (detail) answer.recently_closed = orch.closed.slice(0, 20).map((x) => ({ id: x.id, title: titleOf(x), closed: new Date(x.closedAt).toISOString() }));
  if (detail) answer.authority = asksFirst(c.caller) ? "Ask me first is on: the person approves messages, restarts, closes and starts." : "Ask me first is off.";
  return fit(answer, "sessions", capOf(c.args), "pass detail false, or read one session with cloud_session");
}

// An item of what a session said and was told, as that session's words
// (it holds what it was told, and the asking that came with it).
function itemOut(s: Session, i: Item, detail: boolean) {
  return { kind: i.kind, ...(i.tool ? { tool: i.tool } : {}), at: new Date(i.at).toISOString(), text: writtenBy(s.id, cut(i.text, detail ? 4000 : 600)) };
}

// A transcript's entries as the session tool's items: what the person and
// the agent said, each tool step on its own.
export function storedItems(t: Transcript): Item[] {
  const out: Item[] = [];
  for (const e of t.items ?? []) {
    const at = Date.parse(e.ts) || 0;
    if (e.kind === "user" || e.kind === "incoming") {
      const text = withoutBrief(e.text ?? "");
      if (text) out.push({ kind: "prompt", text: e.kind === "incoming" && e.from ? `From ${e.from}: ${text}` : text, at });
    } else if (e.kind === "assistant") {
      if (e.text) out.push({ kind: "reply", text: e.text, at });
    } else if (e.kind === "agent" && e.agent) {
      out.push({ kind: "tool", tool: "subagent", text: e.agent.description || e.text || "", at });
    }
    for (const [tool, arg] of e.tools ?? []) out.push({ kind: "tool", tool, text: arg || tool, at });
  }
  return out;
}

// What the session said: its stored transcript where its agent keeps one
// (a resumed session's past, a page that was reloaded), and what the page
// heard since the transcript's last entry (an open question, an error).
async function itemsOf(s: Session): Promise<readonly Item[]> {
  const heard = itemsHeard(s.id);
  const id = s.agentSessionId;
  if (!id || s.kind === "acp" || (s.kind === "terminal" && s.agent !== "claude")) return heard;
  const cwd = s.worktree ?? s.cwd;
  const got = await invoke("transcript", { cwd, id, ...(s.host ? { host: s.host } : {}) }).catch(() => null);
  if (!got || "same" in got) return heard;
  const stored = storedItems(got);
  if (!stored.length) return heard;
  const last = stored[stored.length - 1]!.at;
  return [...stored, ...heard.filter((i) => i.at > last && (i.kind === "question" || i.kind === "error"))];
}

export async function session(c: Ctx) {
  const s = sessionNamed(need(c.args, "session"), c.caller);
  const detail = bool(c.args, "detail");
  const turns = int(c.args, "turns", 3, 1, 120);
  const cursor = int(c.args, "cursor", 0, 0, 1_000_000);
  let items = (await itemsOf(s)).filter((i) => detail || i.kind !== "tool");
  const total = items.length;
  items = items.slice(Math.max(0, total - cursor - turns), Math.max(0, total - cursor));
  const answer: Record<string, unknown> = { ...row(s, detail), items: items.map((i) => itemOut(s, i, detail)) };
  const older = total - cursor - items.length;
  if (older > 0) {
    answer.next_cursor = cursor + items.length;
    answer.more = `${older} older items: pass cursor ${cursor + items.length}`;
  }
  // Keep the newest when the cap bites: drop from the oldest end.
  const capped = fit({ ...answer, items: [...(answer.items as unknown[])].reverse() }, "items", capOf(c.args), "pass a smaller turns");
  return { ...capped, items: [...(capped.items as unknown[])].reverse() };
}

export async function messages(c: Ctx) {
  const limit = int(c.args, "limit", 25, 1, 200);
  const cursor = int(c.args, "cursor", 0, 0, 1_000_000);
  const detail = bool(c.args, "detail");
  const only = str(c.args, "session");
  const snap = (await invoke("bus_snapshot")) as Record<string, unknown> | null;
  let list = (Array.isArray(snap?.messages) ? snap!.messages : []) as Record<string, unknown>[];
  // A bus record names agents; the sessions they belong to are beside them,
  // by the titles they carry now. An agent outside the app carries no origin.
  const who = (agent: unknown, session: unknown) => {
    const s = typeof session === "string" ? sessionById(session) : undefined;
    return s ? titleOf(s) : (agent ?? null);
  };
  if (only) {
    const s = sessionNamed(only, c.caller);
    list = list.filter((m) => m.from_session === s.id || m.to_session === s.id);
  }
  const at = (m: Record<string, unknown>) => Date.parse(String(m.timestamp ?? "")) || 0;
  list = [...list].sort((a, b) => at(b) - at(a));
  const page = list.slice(cursor, cursor + limit).map((m) => {
    const text = String(m.message ?? "");
    const shown = detail ? cut(text, 4000) : oneLine(text, 160);
    const sender = typeof m.from_session === "string" && sessionById(m.from_session) ? m.from_session : "";
    return {
      from: who(m.from, m.from_session),
      to: m.to === null ? "everyone" : who(m.to, m.to_session),
      when: m.timestamp ?? null,
      text: sender ? writtenBy(sender, shown) : appWords(shown),
      ...(typeof m.task_id === "string" || typeof m.task_id === "number" ? { task: m.task_id } : {}),
      ...(shown.length < text.length ? { cut: true, chars: text.length } : {}),
    };
  });
  const answer: Record<string, unknown> = { messages: page };
  if (list.length > cursor + page.length) {
    answer.next_cursor = cursor + page.length;
    answer.more = `${list.length - cursor - page.length} older messages: pass cursor ${cursor + page.length}`;
  }
  return fit(answer, "messages", capOf(c.args), "pass a smaller limit");
}

// A plan tag in a name ("[cv11-6] …") names its phase's folder.
export function planFolder(name: string): string | undefined {
  const m = /^\[([a-z0-9]+)-\d+\]/i.exec(name.trim());
  return m ? m[1] : undefined;
}

export type { StartPlan } from "./budget";

// The folder a session given the host "mac" runs in: this computer takes
// it through the host pool only while the pool is on, one of its slots is
// free and the folder lies in one of its folders (then in its canonical form).
export async function poolFolder(cwd: string, root: string, meantFor?: string): Promise<{ folder: string; meantFor: string }> {
  const loaded = await invoke("remote_hosts_load");
  const m = (loaded?.registry?.mac_agents ?? {}) as { on?: unknown; slots?: unknown; folders?: unknown };
  if (m.on !== true) refuse("This computer takes no sessions of the host pool: Settings › Remote computers › Also use this computer is off. Nothing was started.");
  const slots = typeof m.slots === "number" ? m.slots : 4;
  const busy = sessions.list.filter((s) => s.pool === true && s.state !== "ended").length;
  if (busy >= slots) refuse(`All ${slots} of this computer's pool slots are taken; start it elsewhere or once one ends. Nothing was started.`);
  const asked = cwd.startsWith("/") ? cwd : root;
  const folder = await invoke("mac_pool_folder", { cwd: asked });
  if (!folder) {
    const folders = Array.isArray(m.folders) ? m.folders.filter((f): f is string => typeof f === "string") : ["~/build/mac-lanes"];
    refuse(`${asked} is not inside one of this computer's pool folders (${folders.join(", ") || "none set"}); nothing was started.`);
  }
  // The agent hears that heavy builds belong on the host it would have run on.
  const fallback = loaded?.registry?.default && loaded.registry.default !== "local" ? loaded.registry.default : "";
  return { folder: folder!, meantFor: meantFor || fallback };
}

// The agent a start gets when none is named: the one the person last chose
// for that project among the agents installed here, else Claude Code.
export function defaultAgent(root: string, installed: readonly string[]): string {
  const own = sessions.list
    .filter((s) => s.startedBy !== "orchestrator" && !s.orchestrator && installed.includes(s.agent) && (s.projectRoot ?? s.cwd) === root)
    .sort((a, b) => b.createdAt - a.createdAt);
  return own[0]?.agent ?? "claude";
}

// Starts one session for the Orchestrator (or queues it past the budget).
export async function startFor(p: StartPlan, caller: Caller): Promise<Record<string, unknown>> {
  // The one place the permit decided on: the folder and host as named, no title read.
  const place = placeOf({ cwd: p.cwd, ...(p.host ? { host: p.host } : {}) }, await loadHostNames());
  const project = { root: place.path, name: place.name };
  const placed = place.host === "mac" ? await poolFolder(p.cwd, project.root, place.known) : undefined;
  const pool = placed?.folder;
  const host = pool || !place.host ? undefined : place.host;
  const installed = await agentProfiles();
  const agentId = p.agent || defaultAgent(project.root, installed.map((a) => a.id));
  const profile = installed.find((a) => a.id === agentId);
  if (!profile) refuse(`The agent ${agentId} is not installed here; pick one of cloud_start_session's agents that is.`);
  // The pool's answer is a folder that exists here already.
  if (!host && !pool) {
    const facts = await invoke("project_info", { root: project.root }).catch(() => null);
    if (facts && (facts as { exists?: boolean }).exists === false) refuse(`The folder ${project.root} does not exist.`);
  }
  const slot = budgetAllows(caller);
  if (!slot.ok) return enqueue(p, caller, slot);
  const driver = profile!.driver === "acp" ? "acp" : profile!.driver === "claude-pty" ? "claude-pty" : "terminal";
  const role = p.role || "coder";
  let cwd = pool ?? project.root;
  let worktree: string | undefined;
  if (p.branch) {
    const made = await invoke("worker_worktree", { cwd: pool ?? project.root, branch: p.branch, id: `wt-${Date.now().toString(36)}`, name: p.name.text, ...(host ? { host } : {}) });
    cwd = made.path;
    worktree = made.path;
  }
  const first = p.brief ? words`${p.brief}\n\n${p.prompt}` : p.prompt;
  const folder = p.folder || planFolder(p.name.text) || (p.task !== undefined ? "Tasks" : undefined);
  const titleFrom = titleFromOf(p.name);
  const request: Omit<SessionStart, "prompt"> = {
    agent: agentId,
    driver,
    stream: driver === "claude-pty",
    cwd,
    projectRoot: pool ?? project.root,
    role,
    title: p.name.text,
    startedBy: "orchestrator",
    behind: true,
    ...(caller.session ? { spawnedBy: caller.session } : {}),
    ...(host ? { host } : {}),
    ...(worktree ? { worktree } : {}),
    ...(p.model && agentId === "claude" ? { model: p.model } : {}),
    ...(folder ? { folder } : {}),
    ...(placed?.meantFor ? { onMac: placed.meantFor } : {}),
  };
  // Claude Code takes its first prompt with its start; the words lend from there.
  const started = await keepView(() => startWith(control(), request, driver === "claude-pty" ? first : undefined));
  // Who named it is kept with the name, wherever it is quoted.
  if (titleFrom) patchSession(started.id, { titleFrom });
  // Its own acting calls ask the person as its starter's would.
  carry("start prompt", caller, started.id);
  if (pool) patchSession(started.id, { pool: true });
  if (folder) addFolder(pool ?? project.root, folder);
  if (p.task !== undefined) patchSession(started.id, { task: p.task });
  addItem(started.id, { kind: "prompt", text: first.text, at: Date.now() });
  if (driver !== "claude-pty") await deliver(sessionById(started.id) ?? started, first);
  return { started: true, key: started.id, name: started.title, project: project.name, folder: folder ?? null, role, agent: agentId, ...(worktree ? { worktree } : {}) };
}

export async function startSession(c: Ctx, expired?: AbortSignal) {
  const task = typeof c.args.task === "number" ? c.args.task : undefined;
  const name = need(c.args, "name");
  const place = c.target?.place ?? placeOf(c.args, await loadHostNames());
  await observeGuard(place.path, `start the session "${name}"`, expired, allowedAt(c, place), c);
  return startFor(
    {
      name: saidBy(c.caller, name),
      cwd: place.path,
      prompt: saidBy(c.caller, need(c.args, "prompt")),
      role: str(c.args, "role"),
      agent: str(c.args, "agent"),
      model: str(c.args, "model"),
      folder: str(c.args, "folder"),
      branch: str(c.args, "branch"),
      host: place.host,
      ...(task !== undefined ? { task } : {}),
    },
    c.caller,
  );
}

// Sends text into a session as if the person typed it. On a host the agent
// runs in tmux there: the text goes in as one paste followed by Enter, and is
// refused when the agent has ended and only its shell is left.
export { deliver } from "./delivery";

// Who a message comes from, quoting the sender's title with who set it.
export function fromLabel(c: Caller): Words {
  const me = sessionById(c.session);
  if (c.kind === "queen") return me ? words`From the Orchestrator (${titleOf(me)})` : appWords("From the Orchestrator");
  if (c.kind === "worker") return me ? words`From ${titleOf(me)}` : appWords(`From ${c.session}`);
  return appWords(c.kind === "lead" ? "From the lead" : "From an outside client");
}

interface Asked {
  question: string;
  options: string[];
}

export function waitingQuestion(s: Session): { requestId: string; asked: Asked[] } | null {
  const q = agentState.sessions[s.id]?.question;
  if (!q?.requestId) return null;
  const asked: Asked[] = [];
  for (const one of q.questions ?? []) {
    const o = one as { question?: unknown; options?: unknown[] };
    if (!o || typeof o !== "object") continue;
    const options = Array.isArray(o.options) ? o.options.map((x) => (typeof x === "string" ? x : String((x as { label?: unknown })?.label ?? ""))) : [];
    asked.push({ question: typeof o.question === "string" ? o.question : "", options });
  }
  if (!asked.length) asked.push({ question: q.text ?? "", options: q.options ?? [] });
  return { requestId: q.requestId, asked };
}

// One entry per question: an option's label or number, or the caller's own
// words; a list for a question that takes several. The card's answer is the
// text for one question, else an object from each question to its answer
// (as the chat view's own card sends it).
export function answerOf(asked: readonly Asked[], answers: readonly unknown[]): string {
  if (answers.length !== asked.length) refuse(`The card asks ${asked.length} question${asked.length === 1 ? "" : "s"}; pass one answer for each, in order.`);
  const one = (q: Asked, a: unknown): string => {
    const pick = (x: unknown) => {
      const t = String(x).trim();
      const n = /^\d+$/.test(t) ? Number(t) : NaN;
      return Number.isInteger(n) && n >= 1 && n <= q.options.length ? q.options[n - 1]! : t;
    };
    return Array.isArray(a) ? a.map(pick).join(", ") : pick(a);
  };
  const texts = asked.map((q, i) => one(q, answers[i]));
  if (asked.length === 1) return texts[0]!;
  const out: Record<string, string> = {};
  asked.forEach((q, i) => (out[q.question] = texts[i]!));
  return JSON.stringify(out);
}

export async function messageSession(c: Ctx, expired?: AbortSignal) {
  const s = actsOn(c);
  const text = str(c.args, "text");
  const key = str(c.args, "idempotency_key");
  if (key && orch.receipts[key] !== undefined) return orch.receipts[key];
  const waiting = waitingQuestion(s);
  let answers = Array.isArray(c.args.answers) ? c.args.answers : null;
  // While a single question waits, text alone is its answer.
  if (!answers && waiting && waiting.asked.length === 1 && text) answers = [text];
  let answer: Record<string, unknown>;
  if (answers) {
    if (!waiting) refuse(`${s.title} is not waiting on a question card; send text without answers.`);
    const reply = answerOf(waiting!.asked, answers);
    const shown = waiting!.asked.map((q, i) => `${q.question || "Answer"} → ${Array.isArray(answers![i]) ? (answers![i] as unknown[]).join(", ") : String(answers![i])}`).join(" · ");
    // Allowed on the gate's card that said this text answers the question: asked once.
    const yes = c.approved || await askPerson({
      kind: "question",
      sessionId: s.id,
      title: `${callerName(c.caller, (id) => sessionById(id)?.title)} answers ${s.title}'s question`,
      detail: `${shown}${text && Array.isArray(c.args.answers) ? ` — ${text}` : ""}`,
      allowLabel: "Send these answers",
      denyLabel: "Decline",
    }, expired);
    if (!yes) refuse("The person declined these answers; nothing was sent.");
    carry("question answered", c.caller, s.id);
    await answerQuestion(s, waiting!.requestId, saidBy(c.caller, reply));
    act(s.id, { type: "question-answered" });
    answer = { sent: true, answered: answers.length, session: s.title };
  } else {
    if (!text) refuse("text is required.");
    await observeGuard(projectOf(s), `message ${s.title}`, expired, c.approved, c);
    // The app says who it comes from, so the caller need not.
    const line = words`${fromLabel(c.caller)}: ${saidBy(c.caller, text)}`;
    carry("session message", c.caller, s.id);
    if (s.kind === "acp" && (s.state === "working" || s.state === "starting")) {
      // An agent in its turn refuses a message: it reads it after this turn.
      await deliverWhenFree(s.id, line);
      answer = { sent: true, session: s.title, state: stateWord(s), when: "after its current turn" };
    } else {
      await deliver(s, line);
      if (s.kind === "terminal") addItem(s.id, { kind: "prompt", text: line.text, at: Date.now() });
      answer = { sent: true, session: s.title, state: stateWord(s) };
    }
  }
  if (key) {
    setOrch("receipts", key, answer);
    scheduleKeep();
  }
  return answer;
}

export async function setRole(c: Ctx, expired?: AbortSignal) {
  const s = actsOn(c);
  const role = need(c.args, "role");
  await observeGuard(projectOf(s), `give ${s.title} the role ${role}`, expired, c.approved, c);
  const roles = await invoke("roles_load").catch(() => null);
  const known = roles?.roles ?? [];
  if (known.length && !known.some((r) => r.id === role)) refuse(`No role ${role}; cloud_roles lists them.`);
  if (s.state === "ended") refuse(`${s.title} has ended; restart it first.`);
  if (s.kind !== "terminal") await invoke("agent_set_role", { id: s.id, agent: s.agent, role });
  else {
    // A session whose role the Orchestrator sets works beside it, not alone for the person.
    const brief = await invoke("role_brief", { id: role, cwd: s.cwd, solo: false, ...(s.host ? { host: s.host } : {}) }).catch(() => null);
    if (typeof brief === "string" && brief) await deliver(s, appWords(brief));
  }
  patchSession(s.id, { role });
  return { session: s.title, role, note: "The new model, effort and tools apply when the session restarts (cloud_restart_session)." };
}

export async function roles() {
  const loaded = await invoke("roles_load");
  const running: Record<string, number> = {};
  for (const s of sessions.list) if (!s.orchestrator && s.state !== "ended") running[baseName(projectOf(s))] = (running[baseName(projectOf(s))] ?? 0) + 1;
  return { roles: loaded?.roles ?? [], running };
}

export async function closeSession(c: Ctx, expired?: AbortSignal) {
  const s = actsOn(c);
  if (s.orchestrator) refuse("An Orchestrator conversation is not closed with this tool.");
  await observeGuard(projectOf(s), `close ${s.title}`, expired, c.approved, c);
  await control().close(s.id);
  return { closed: s.title, key: s.id, resume: "cloud_resume_session with its key brings it back" };
}

export async function restartSession(c: Ctx, expired?: AbortSignal) {
  const s = actsOn(c);
  await observeGuard(projectOf(s), `restart ${s.title}`, expired, c.approved, c);
  await control().restart(s.id, { behind: true });
  return { restarted: s.title, key: s.id, state: stateWord(sessionById(s.id) ?? s) };
}

export async function renameSession(c: Ctx) {
  const name = need(c.args, "name");
  const t = c.target ?? targetOf("cloud_rename_session", c.args, c.caller);
  if (!t?.session) {
    const id = t?.key.startsWith("closed:") ? t.key.slice("closed:".length) : "";
    const titleFrom = titleFromOf(saidBy(c.caller, name));
    setOrch("closed", (l) => l.map((x) => (x.id === id ? { ...x, title: name, titleFrom } : x)));
    scheduleKeep();
    return { renamed: id, name, closed: true };
  }
  const s = t.session;
  // The main conversation is found by its name, "General": it keeps it, and
  // no other conversation takes it.
  if (s.orchestrator && s.title === "General") refuse('The main conversation "General" keeps its name.');
  if (s.orchestrator && name.toLowerCase() === "general") refuse('"General" is the main conversation\'s name; pick another.');
  await observeGuard(projectOf(s), `rename ${s.title}`, undefined, false, c);
  await control().rename(s.id, name);
  // A name the Orchestrator gives is not the person's (it never makes a
  // Masterplan), and keeps who gave it wherever it is quoted.
  patchSession(s.id, { titledBy: "orchestrator", titleFrom: titleFromOf(saidBy(c.caller, name)) });
  return { renamed: s.id, name };
}

export { closedNamed } from "./target";

export async function resumeSession(c: Ctx, expired?: AbortSignal) {
  const ref = need(c.args, "conversation");
  const x = closedNamed(ref);
  // Allowed on a card that named this very conversation: asked once.
  await observeGuard(x.projectRoot ?? x.cwd, `resume ${x.title}`, expired, c.approved === true && c.shown === `closed:${x.id}`, c);
  const profile = (await agentProfiles()).find((a) => a.id === x.agent);
  const driver = x.kind === "acp" ? "acp" : x.kind === "claude-stream" ? "claude-pty" : profile?.driver === "claude-pty" ? "claude-pty" : "terminal";
  const request: SessionStart = {
    agent: x.agent,
    driver,
    stream: x.kind === "claude-stream",
    cwd: x.cwd,
    title: x.title,
    startedBy: "orchestrator",
    behind: true,
    ...(c.caller.session ? { spawnedBy: c.caller.session } : {}),
    ...(x.projectRoot ? { projectRoot: x.projectRoot } : {}),
    ...(x.host ? { host: x.host } : {}),
    ...(x.role ? { role: x.role } : {}),
    ...(x.agentSessionId ? { resumeId: x.agentSessionId } : {}),
  };
  const started = await keepView(() => control().start!(request));
  carry("start prompt", c.caller, started.id);
  // Its conversation goes on: so do the asking it held and who named it.
  if (x.agentSessionId && x.askLent) patchSession(started.id, { askLent: x.askLent });
  if (x.titleFrom) patchSession(started.id, { titleFrom: x.titleFrom });
  const folder = str(c.args, "folder") || x.folder;
  if (folder) {
    addFolder(x.projectRoot ?? x.cwd, folder);
    patchSession(started.id, { folder });
  }
  setOrch("closed", (l) => l.filter((y) => y.id !== x.id));
  scheduleKeep();
  return { resumed: x.title, key: started.id, folder: folder ?? null, history: Boolean(x.agentSessionId) };
}

// Keeps on the session since when it is in its state, for `cloud_session`
// and the pacemaker (what it said and the question it waits on are the
// agent state's).
export function hearSession(env: { ws_session?: string; event?: Record<string, unknown> }): void {
  const id = env?.ws_session;
  const e = env?.event;
  if (!id || !e || !sessionById(id)) return;
  const at = Date.now();
  if (e.type && sessionById(id)?.state !== (sessionById(id)?.seenState as string | undefined)) {
    patchSession(id, { stateSince: at, seenState: sessionById(id)?.state });
  }
}

export function recordClosed(s: Session): void {
  noteClosed({
    id: s.id,
    title: s.title,
    agent: s.agent,
    kind: s.kind,
    cwd: s.worktree ?? s.cwd,
    ...(s.projectRoot ? { projectRoot: s.projectRoot } : {}),
    ...(s.host ? { host: s.host } : {}),
    ...(s.role ? { role: s.role } : {}),
    ...(s.agentSessionId ? { agentSessionId: s.agentSessionId } : {}),
    ...(folderOf(s) ? { folder: folderOf(s)! } : {}),
    ...(s.titleFrom ? { titleFrom: s.titleFrom as TitleFrom } : {}),
    ...(s.askLent ? { askLent: s.askLent } : {}),
    closedAt: Date.now(),
  });
}

export const sentence = sentenceOf;
