// Starting, restarting, renaming and closing sessions, and bringing the
// workspace back after the app restarts. Every native call's refusal comes
// back to the caller as its sentence (the dialog or the row shows it).
import { isReplayed, replayOpenAsks } from "../state/openAsks";
import { projects, setProjects } from "../state/projects";
import { batch, createEffect, createRoot, on } from "solid-js";
import { createStore, produce } from "solid-js/store";
import { invoke, listen, sentenceOf } from "../bridge";
import type { SpawnArgs } from "../bridge/commands/terminals";
import { addNeed, needs, resolveNeed, resolveNeedsOf } from "../state/needs";
import { notifyIfOutOfView } from "../ui/notify";
import { logSession, placeOf } from "../state/logbook";
import { onSessionClose, runCloseDuties } from "../state/sessionClose";
import { type AgentEventState, type SessionGlance, onAgentEffects } from "../state/agentEvents";
import {
  type Session,
  markWorkspaceLoaded,
  patchSession,
  removeSession,
  sessionById,
  sessions,
  setSessionControl,
  upsertSession,
} from "../state/sessions";
import { toast } from "../state/toasts";
import { closeTab, keptTab, openTab, showTab, workbench } from "../state/workbench";
import {
  type AgentEnvelope,
  type Layout,
  type Project,
  type Workspace,
  baseName,
  distinctName,
  effectOf,
  machinesOf,
  newSessionId,
  newUuid,
  readWorkspace,
  usesOn,
  writeWorkspace,
} from "./model";

// ---- projects (the sidebar's top level) ------------------------------------

const projectStore = projects;
export { projects };

export function addProject(root: string, host?: string): Project {
  const found = projectStore.list.find((p) => p.root === root && (p.host ?? "") === (host ?? ""));
  if (found) return found;
  const p: Project = host ? { root, name: baseName(root), host } : { root, name: baseName(root) };
  setProjects("list", (l) => [...l, p]);
  scheduleSave();
  return p;
}

export function removeProject(p: Project): void {
  setProjects("list", (l) => l.filter((x) => !(x.root === p.root && (x.host ?? "") === (p.host ?? ""))));
  scheduleSave();
}

export function toggleProject(p: Project): void {
  setProjects(
    produce((s) => {
      const at = s.list.find((x) => x.root === p.root && (x.host ?? "") === (p.host ?? ""));
      if (at) at.collapsed = !at.collapsed;
    }),
  );
  scheduleSave();
}

// ---- what a start asks for ------------------------------------------------

export interface StartRequest {
  agent: string; // "shell" or a catalogue id
  driver: "shell" | "claude-pty" | "acp" | "terminal";
  stream?: boolean; // Claude Code headless (its chat view)
  cwd: string;
  projectRoot?: string;
  host?: string;
  shell?: string;
  role?: string;
  title?: string;
  worktree?: string;
  launch?: string; // the agent's program, typed into a plain terminal
  command?: string; // a run target's command, typed once the shell is up
  model?: string;
  effort?: string;
  permission?: string;
  balance?: boolean;
  modelSource?: string; // "corvex": the Orchestrator's model comes from Corvex
  corvexMode?: string;
  resumeId?: string; // a kept Claude session id, or an agent's own id
  prompt?: string;
  startedBy?: "person" | "orchestrator";
  spawnedBy?: string; // the session that asked for it
  behind?: boolean; // its tab opens behind the shown one (a start the person did not make)
  orchestrator?: boolean; // an Orchestrator conversation
  queenAsk?: boolean; // its tool calls wait for the person's approval
  instanceAction?: string; // a terminal that runs one of Corvex's fixes (its advice action id)
  folder?: string; // the sidebar folder it starts in
  onMac?: string; // the host a session run here through the host pool was meant for
  // A terminal that connects to the team's cloud: consenting to a sharing
  // request, or linking the Orchestrator's folder to the team's vault.
  cloudConnect?: boolean;
  shareConsent?: string;
  queenVault?: string;
}

export function kindOf(r: StartRequest): Session["kind"] {
  if (r.driver === "acp") return "acp";
  if (r.driver === "claude-pty" && r.stream) return "claude-stream";
  return "terminal";
}

// A terminal's size before its xterm exists: from the main area's box.
export function guessSize(): { cols: number; rows: number } {
  const main = typeof document !== "undefined" ? document.getElementById("main") : null;
  const w = main?.clientWidth ?? 0;
  const h = main?.clientHeight ?? 0;
  if (w < 100 || h < 100) return { cols: 100, rows: 30 };
  return { cols: Math.max(20, Math.floor((w - 16) / 7.8)), rows: Math.max(5, Math.floor((h - 70) / 17)) };
}

// The arguments of `spawn_session` for a session record.
export function spawnArgs(s: Session, size: { cols: number; rows: number }, resume: boolean) {
  const o = (s.options ?? {}) as Record<string, unknown>;
  const claude = s.agent === "claude";
  const args: SpawnArgs = {
    id: s.id,
    kind: claude ? "claude" : s.agent === "shell" ? "shell" : s.agent,
    cwd: s.cwd,
    resume: claude ? resume : false,
    cols: size.cols,
    rows: size.rows,
  };
  if (claude) args.claudeSessionId = s.agentSessionId;
  if (s.kind === "claude-stream") args.stream = true;
  if (s.host) args.host = s.host;
  if (s.host && resume) args.replay = true;
  if (s.role) args.role = s.role;
  if (s.orchestrator) args.queen = true;
  // Every start of a conversation set to ask, a restart or resume too.
  if (s.orchestrator && s.queenAsk === true) args.queenAsk = true;
  // The lead of a worker the Orchestrator or another session started.
  if (s.spawnedBy) args.spawnedBy = s.spawnedBy as string;
  if (typeof o.shell === "string" && o.shell) args.shell = o.shell;
  for (const k of ["model", "effort", "permission", "corvexMode"] as const) {
    const v = o[k];
    if (claude && typeof v === "string" && v) args[k] = v;
  }
  if (claude && o.balance === true) args.balance = true;
  if (claude && s.orchestrator && o.modelSource === "corvex") args.modelSource = "corvex";
  if (!s.host && typeof o.onMac === "string" && o.onMac) args.onMac = o.onMac;
  // A fix runs once: starting the terminal again opens a plain shell.
  if (!claude && !s.host && typeof o.instanceAction === "string" && o.instanceAction) args.instanceAction = o.instanceAction;
  if (!claude && !s.host && o.cloudConnect === true) {
    args.cloudConnect = true;
    for (const k of ["shareConsent", "queenVault"] as const) {
      const v = o[k];
      if (typeof v === "string" && v) args[k] = v;
    }
  }
  if (claude && !resume && typeof o.prompt === "string" && o.prompt) args.prompt = o.prompt;
  if (s.startedBy !== "orchestrator") args.person = true;
  return args;
}

function tabKey(s: Session): string {
  return s.kind === "terminal" ? `terminal:${s.id}` : `chat:${s.id}`;
}

// `behind`: the tab opens without hiding the one shown (see launch).
export function openSession(id: string, pane?: number, behind = false): void {
  const s = sessionById(id);
  if (!s) return;
  const key = tabKey(s);
  if (workbench.tabs.some((t) => t.key === key)) {
    if (!behind) showTab(key);
    return;
  }
  openTab(
    { key, kind: s.kind === "terminal" ? "terminal" : "chat", title: s.title, sessionId: s.id },
    { ...(pane === undefined ? {} : { pane }), ...(behind ? { behind, focus: false } : {}) },
  );
  scheduleSave();
}

// Starts a new session: the record first (so the sidebar shows it
// starting), then the native start. A refusal removes the record again and
// rejects with the native sentence.
export async function startSession(r: StartRequest): Promise<Session> {
  const id = newSessionId();
  const kind = kindOf(r);
  const options: Record<string, unknown> = {};
  for (const k of ["shell", "model", "modelSource", "effort", "permission", "balance", "corvexMode", "prompt", "launch", "command", "instanceAction", "onMac", "cloudConnect", "shareConsent", "queenVault"] as const) {
    if (r[k] !== undefined && r[k] !== "") options[k] = r[k];
  }
  const session: Session = {
    id,
    kind,
    agent: r.agent,
    // A name the person gave stays as given; the made-up one is kept apart
    // from the sessions already there.
    title: r.title?.trim() || distinctName(`${agentTitle(r.agent)} · ${baseName(r.cwd) || "home"}`, sessions.list.map((s) => s.title)),
    cwd: r.cwd,
    state: "starting",
    createdAt: Date.now(),
    options,
  };
  if (r.projectRoot) session.projectRoot = r.projectRoot;
  if (r.host) session.host = r.host;
  if (r.role) session.role = r.role;
  if (r.worktree) session.worktree = r.worktree;
  if (r.startedBy) session.startedBy = r.startedBy;
  if (r.spawnedBy) session.spawnedBy = r.spawnedBy;
  if (r.orchestrator) session.orchestrator = true;
  if (r.orchestrator && r.queenAsk) session.queenAsk = true;
  if (r.folder) session.folder = r.folder;
  if (!r.host && !r.orchestrator) await placeLocally(session);
  if (r.agent === "claude") session.agentSessionId = r.resumeId || newUuid();
  else if (r.resumeId) session.agentSessionId = r.resumeId;
  upsertSession(session);
  if (session.projectRoot && !r.orchestrator) addProject(session.projectRoot, r.host);
  holdLog(id);
  try {
    await launch(session, Boolean(r.resumeId), r.behind ? "behind" : "front");
  } catch (error) {
    releaseLog(id, () => void logSession("failed", { ...session, state: "ended" }, { summary: `did not start: ${sentenceOf(error)}` }));
    removeSession(id);
    closeTab(tabKey(session));
    scheduleSave();
    throw error;
  }
  const started = sessionById(id) ?? session;
  releaseLog(id, () => void logSession("started", started, { summary: `${r.resumeId ? "resumed" : "new"}: ${placeOf(started)}` }));
  return started;
}

// Where a local session sits: its project is the repository that holds the
// folder (a folder inside a repository counts as that repository), and a
// folder in a linked worktree is shown under that worktree.
async function placeLocally(session: Session): Promise<void> {
  const [root, top] = await Promise.all([
    invoke("project_root", { cwd: session.cwd }).catch(() => null),
    invoke("worktree_top", { cwd: session.cwd }).catch(() => null),
  ]);
  if (typeof top === "string" && top && !session.worktree) {
    const project = session.projectRoot ?? root;
    if (project && top !== project) session.worktree = top;
  }
  // "-" is the answer for a path that is no folder on disk: no project holds it.
  if (typeof root === "string" && root && root !== "-" && (!session.projectRoot || session.projectRoot === session.cwd)) {
    // A new worktree's repository is the folder the person chose, not the worktree.
    if (!session.worktree || root !== session.worktree) session.projectRoot = root;
  }
}

const titles = new Map<string, string>([["shell", "Terminal"], ["claude", "Claude Code"]]);
export function rememberAgentTitle(id: string, name: string): void {
  titles.set(id, name);
}
function agentTitle(agent: string): string {
  return titles.get(agent) ?? agent;
}

// How a launch shows its session: its tab in front; opened behind the shown
// one, so a start or restart the person did not make here (the
// Orchestrator's) never hides the view they are typing into, even for a
// moment; or not at all (a re-attach at start leaves the layout be).
type Shown = "front" | "behind" | "none";

// Starts (or starts again) what a record describes, shown as `show` says.
// A start that fails leaves the session ended with the reason, so it offers
// Restart and takes no message, instead of "starting" for ever.
async function launch(s: Session, resume: boolean, show: Shown = "front"): Promise<void> {
  try {
    await launchNow(s, resume, show);
  } catch (error) {
    if (sessionById(s.id)?.state === "starting") {
      const why = sentenceOf(error);
      patchSession(s.id, { state: "ended", exitReason: `It did not start: ${/[.!?]$/.test(why) ? why : `${why}.`}` });
      scheduleSave();
    }
    throw error;
  }
}

async function launchNow(s: Session, resume: boolean, shown: Shown): Promise<void> {
  const show = shown !== "none";
  const behind = shown === "behind";
  hooks.describe?.(s);
  patchSession(s.id, { state: "starting", exitReason: undefined, detached: false });
  void invoke("session_name", { id: s.id, name: s.title }).catch(() => {});
  if (s.kind === "acp") {
    const started = await invoke("agent_start", {
      id: s.id,
      agent: s.agent,
      cwd: s.cwd,
      person: s.startedBy !== "orchestrator",
      ...(resume && s.agentSessionId ? { resumeId: s.agentSessionId } : {}),
      ...(s.role ? { role: s.role } : {}),
      ...(s.orchestrator ? { queen: true } : {}),
      ...(s.orchestrator && s.queenAsk === true ? { queenAsk: true } : {}),
    });
    const answered = started?.agent_session_id;
    // A new conversation holds none of the words lent to the one before; a
    // resumed one keeps them, and so the asking they lent.
    const fresh = !resume || !s.agentSessionId || (typeof answered === "string" && answered !== s.agentSessionId);
    patchSession(s.id, { state: "idle", pid: started?.pid ?? undefined, agentSessionId: answered ?? s.agentSessionId, ...(fresh ? { askLent: undefined } : {}) });
    if (show) openSession(s.id, undefined, behind);
    scheduleSave();
    return;
  }
  const size = hooks.size?.(s.id) ?? guessSize();
  if (s.kind === "terminal" && show) openSession(s.id, undefined, behind);
  const pid = await invoke("spawn_session", spawnArgs(s, size, resume));
  if (!resume) patchSession(s.id, { askLent: undefined });
  const { instanceAction, cloudConnect, shareConsent, queenVault, ...rest } = (s.options ?? {}) as Record<string, unknown>;
  if (instanceAction !== undefined || cloudConnect !== undefined || shareConsent !== undefined || queenVault !== undefined) patchSession(s.id, { options: rest });
  // The agent's own events may have moved it on already (a quick first
  // turn ends before the start answers): only a start still "starting" is set.
  const now = sessionById(s.id)?.state;
  const state = now && now !== "starting" ? now : s.agent === "shell" ? "idle" : "working";
  patchSession(s.id, { state, pid: typeof pid === "number" ? pid : undefined });
  if (s.kind !== "terminal" && show) openSession(s.id, undefined, behind);
  const o = (s.options ?? {}) as Record<string, unknown>;
  // A plain terminal for an agent without a driver: its program is typed in.
  if (s.kind === "terminal" && !s.host && !resume && s.agent !== "shell" && s.agent !== "claude" && typeof o.launch === "string")
    void invoke("write_pty", { id: s.id, data: `${o.launch}\r` }).catch((e: unknown) => toast.error(`${s.title}: the agent's start command was not typed in: ${sentenceOf(e)}`));
  if (s.kind === "terminal" && typeof o.command === "string" && o.command && !resume)
    void invoke("write_pty", { id: s.id, data: `${o.command}\r` }).catch((e: unknown) => toast.error(`${s.title}: the command was not typed in: ${sentenceOf(e)}`));
  scheduleSave();
}

export async function restartSession(id: string, how: { behind?: boolean } = {}): Promise<void> {
  const s = sessionById(id);
  if (!s) return;
  if (s.kind === "terminal" && s.state !== "ended" && s.state !== "failed" && !s.detached) {
    await invoke("kill_pty", s.host ? { id, host: s.host } : { id });
  }
  resolveNeedsOf(id);
  hooks.note?.(id, s.detached ? "— attaching again —" : "— restarted —");
  // Claude Code continues its own conversation; a host session re-attaches
  // to its tmux session when that still runs.
  holdLog(id);
  try {
    await launch(sessionById(id) ?? s, s.agent === "claude" || Boolean(s.host) || (s.kind === "acp" && Boolean(s.agentSessionId)), how.behind ? "behind" : "front");
  } catch (error) {
    releaseLog(id, () => void logSession("failed", sessionById(id) ?? s, { summary: `did not start again: ${sentenceOf(error)}` }));
    throw error;
  }
  const now = sessionById(id) ?? s;
  releaseLog(id, () => void logSession("started", now, { summary: `restarted: ${placeOf(now)}` }));
}

// Stops a session's run where it is, before its work moves: a run here
// ends (so its conversation stops growing), a run on a host is only left
// (it ends there once the move back is settled).
export async function haltSession(id: string): Promise<void> {
  const s = sessionById(id);
  if (!s || s.state === "ended" || s.state === "failed" || s.detached) return;
  if (s.kind === "acp") await invoke("agent_stop", { id });
  else if (s.host) await invoke("detach_pty", { id });
  else await invoke("kill_pty", { id, ...(s.orchestrator ? { queen: true } : {}) });
  patchSession(id, { detached: true });
}

// Starts a halted session at its new place (a host, or this computer
// again), continuing its own conversation. `homeCwd` remembers where a
// session that went to a host came from.
export async function relocateSession(id: string, to: { host?: string; cwd: string; homeCwd?: string; projectRoot?: string; start?: boolean }): Promise<void> {
  const s = sessionById(id);
  if (!s) return;
  resolveNeedsOf(id);
  // It shows under its project at the new place; back here, under the one it had.
  const fromHost = s.host ?? "this computer";
  const project = to.host ? (to.projectRoot ?? s.projectRoot) : ((s.homeProject as string | undefined) ?? to.projectRoot ?? s.projectRoot);
  patchSession(id, { host: to.host, cwd: to.cwd, homeCwd: to.homeCwd, homeProject: to.host ? (s.homeProject ?? s.projectRoot) : undefined, projectRoot: project, ...(s.worktree ? { worktree: to.cwd } : {}) });
  if (project) addProject(project, to.host);
  hooks.note?.(id, to.host ? `— moved to ${to.host} —` : "— back on this computer —");
  void logSession("moved", sessionById(id) ?? s, { to: to.host ?? "this computer", summary: `${fromHost} → ${to.host ?? "this computer"}` });
  // A session that had ended moves as a record only; it starts when the person starts it.
  if (to.start === false) {
    patchSession(id, { detached: false });
    scheduleSave();
    return;
  }
  await launch(sessionById(id) ?? s, s.agent === "claude" || (s.kind === "acp" && Boolean(s.agentSessionId)));
}

export async function renameSession(id: string, name: string): Promise<void> {
  const title = name.trim();
  if (!title) return;
  patchSession(id, { title, titledBy: "person", titleFrom: undefined });
  // The tabs take the new name where they are: a rename shows none of them.
  for (const t of workbench.tabs) if (t.sessionId === id) openTab({ ...t, title }, { pane: t.pane ?? 0, focus: false, behind: true });
  await invoke("session_name", { id, name: title });
  scheduleSave();
}

// Ends the session and runs every close duty; the failed duties' sentences
// are shown, and the session goes from the list whatever they say.
export async function closeSession(id: string, how: "end" | "detach" = "end"): Promise<void> {
  const s = sessionById(id);
  if (!s) return;
  let stopError: unknown = null;
  try {
    if (how === "detach" && s.host) await invoke("detach_pty", { id });
    else if (s.kind === "acp") await invoke("agent_stop", { id });
    else await invoke("kill_pty", { id, ...(s.host ? { host: s.host } : {}), ...(s.orchestrator ? { queen: true } : {}) });
  } catch (error) {
    stopError = error;
  }
  if (how === "detach") {
    patchSession(id, { detached: true });
    scheduleSave();
    if (stopError) throw stopError;
    return;
  }
  const failed = await runCloseDuties({ ...s, closedAt: Date.now() });
  void logSession("closed", s, { summary: failed.length ? `closed; ${failed.length} close dut${failed.length === 1 ? "y" : "ies"} failed` : "closed" });
  resolveNeedsOf(id);
  for (const t of workbench.tabs.filter((t) => t.sessionId === id)) closeTab(t.key);
  hooks.forget?.(id);
  removeSession(id);
  scheduleSave();
  for (const sentence of failed) toast.error(sentence);
  if (stopError) toast.error(stopError);
}

// ---- the shell's close duties ---------------------------------------------

export function registerCloseDuties(): () => void {
  const offs = [
    onSessionClose("hygiene_retire_session", (s) =>
      invoke("hygiene_retire_session", {
        machine: s.host ?? null,
        session: s.id,
        keep: usesOn(sessions.list, s.host, s.id),
        closedAt: typeof s.closedAt === "number" ? s.closedAt : Date.now(),
      }),
    ),
    onSessionClose("token_ledger_close", (s) => {
      const full = sessionById(s.id);
      if (!full) return null;
      return invoke("token_ledger_close", {
        session: {
          key: full.id,
          name: full.title,
          role: full.role ?? null,
          spawned_by: (full.spawnedBy as string | undefined) ?? null,
          cwd: (full.worktree as string | undefined) ?? full.cwd,
          id: full.agentSessionId ?? "",
          host: full.host ?? null,
        },
        project: full.projectRoot ?? full.cwd,
      });
    }),
    onSessionClose("secret_session_ended", (s) => invoke("secret_session_ended", { session: s.id })),
    onSessionClose("queen_forget_conversation", (s) =>
      s.orchestrator ? invoke("queen_forget_conversation", { session: s.id }) : null,
    ),
  ];
  return () => offs.forEach((f) => f());
}

// ---- events ---------------------------------------------------------------

export function hearSessionEvents(): () => void {
  const offs = [
    onAgentEffects(sessionEffects),
    listen("pty-exit", ({ id, reason }) => {
      const s = sessionById(id);
      if (!s || s.kind !== "terminal") return;
      patchSession(id, { state: "ended", exitReason: reason, pid: undefined });
      const ended = { ...(sessionById(id) ?? s) };
      logLater(id, () => void logSession("ended", ended, { summary: reason || "its terminal closed" }));
      resolveNeedsOf(id);
      hooks.note?.(id, reason ? `— the process ended: ${reason} —` : "— the process ended —");
      if (!s.detached) void notifyIfOutOfView(id, `${s.title} ended`, reason ?? "Its terminal closed.");
    }),
  ];
  return () => offs.forEach((f) => f());
}

// The sessions view's effect of an event: the state the agent state heard it
// say goes on the session's row, a terminal's question marks it "needs you"
// (with a notification when out of view), and the logbook hears of it.
function sessionEffects(env: AgentEnvelope, glance: SessionGlance, state: AgentEventState): void {
  const s = sessionById(env?.ws_session);
  if (!s || !env.event) return;
  const status = state.sessions[s.id]?.status;
  const effect = effectOf(s, env, s.kind === "terminal", status && status !== glance.status ? status.state : undefined);
  const before = s.state;
  if (Object.keys(effect.patch).length) patchSession(s.id, effect.patch);
  // An ask heard again after a load was logged and notified when it came.
  const told = isReplayed(env);
  if (!told) logHappening(s.id, before, env, effect);
  for (const key of effect.clear ?? []) {
    if (key === "*") {
      for (const n of needs.items.filter((n) => n.sessionId === s.id && n.key.startsWith(`terminal:${s.id}:`))) resolveNeed(n.key);
    } else resolveNeed(key);
  }
  if (effect.need) {
    const fresh = !needs.items.some((n) => n.key === effect.need!.key);
    addNeed({ ...effect.need, sessionId: s.id, open: () => openSession(s.id) });
    if (fresh && !told) void notifyIfOutOfView(s.id, effect.need.title, effect.need.detail);
  }
}

// A start is logged once it answers; what the agent did meanwhile (a quick
// first turn over) follows it, so the logbook never finishes before it starts.
const held = new Map<string, (() => void)[]>();
function holdLog(id: string): void {
  held.set(id, held.get(id) ?? []);
}
function releaseLog(id: string, first: () => void): void {
  const later = held.get(id) ?? [];
  held.delete(id);
  first();
  for (const run of later) run();
}
function logLater(id: string, run: () => void): void {
  const list = held.get(id);
  if (list) list.push(run);
  else run();
}

// What an event did to a session, in the logbook: a turn over, a question
// or permission it waits on, a failure, a driven agent that ended.
function logHappening(id: string, before: Session["state"], env: AgentEnvelope, effect: ReturnType<typeof effectOf>): void {
  const live = sessionById(id);
  if (!live) return;
  // As it is now: the line may be written a moment later.
  const s = { ...live };
  const type = env.event.type;
  const after = effect.patch.state ?? before;
  const fresh = effect.need && !needs.items.some((n) => n.key === effect.need!.key);
  if (fresh || (!effect.need && s.kind !== "terminal" && (type === "question" || type === "needs_permission"))) {
    const what = env.event.type === "needs_permission" ? `${env.event.tool || "a tool"} asks permission` : "a question";
    logLater(id, () => void logSession("asked", s, { summary: what }));
  } else if (type === "exit" && s.kind !== "terminal") logLater(id, () => void logSession("ended", s, { summary: "its agent ended" }));
  else if (after === "failed" && before !== "failed") {
    const why = "message" in env.event && typeof env.event.message === "string" ? env.event.message : "";
    logLater(id, () => void logSession("failed", s, { summary: why ? `${type}: ${why}` : type }));
  } else if (before === "working" && (after === "idle" || after === "done")) logLater(id, () => void logSession("finished", s, { summary: "turn over" }));
}

// ---- the workspace file ----------------------------------------------------

let rest: Record<string, unknown> = {};
let saveTimer: ReturnType<typeof setTimeout> | undefined;
let loaded = false;
let saving: Promise<void> = Promise.resolve();

export function currentWorkspace(): Workspace {
  const layout: Layout = {
    tabs: workbench.tabs.map((t) => ({
      key: t.key,
      kind: t.kind,
      title: t.title,
      ...(t.sessionId ? { sessionId: t.sessionId } : {}),
      ...(t.pane ? { pane: t.pane } : {}),
      ...(t.data ? { data: plainData(t.data) } : {}),
    })),
    active: [workbench.active[0], workbench.active[1]],
    split: workbench.split,
  };
  return { projects: [...projectStore.list], sessions: [...sessions.list], layout, rest };
}

// A tab's data as the file keeps it: what JSON holds, nothing that lives
// only in this page (a function, a handle).
function plainData(data: Record<string, unknown>): Record<string, unknown> {
  try {
    return JSON.parse(JSON.stringify(data)) as Record<string, unknown>;
  } catch {
    return {};
  }
}

// The layout is saved as it changes: a tab opened, moved or closed is kept
// even when the app does not end in order. Which tab is shown is kept too,
// but may wait while the person types (below).
export function saveLayoutChanges(): () => void {
  return createRoot((dispose) => {
    let tabs = JSON.stringify(currentWorkspace().layout.tabs);
    createEffect(
      on(
        () => JSON.stringify(currentWorkspace().layout),
        () => {
          const now = JSON.stringify(currentWorkspace().layout.tabs);
          scheduleSave(400, now === tabs ? "may wait" : "keep");
          tabs = now;
        },
        { defer: true },
      ),
    );
    return dispose;
  });
}

// A save writes and renames workspace.json on the window's thread, so a
// busy disk holds the window's frames meanwhile. While the person types, a
// save that only keeps which tab is shown waits for a pause in the keys,
// but never longer than TYPING_HOLD_MS after the change. Any other change
// (a session, a tab opened or closed) is not held: the page may be loaded
// again after its web process died, and reads the sessions from the file.
const TYPING_PAUSE_MS = 1000;
const TYPING_HOLD_MS = 8000;
let lastKeyAt = -Infinity;
let pendingSince: number | null = null;
let pendingMayWait = true;
let watchingKeys = false;

export function scheduleSave(delay = 400, change: "keep" | "may wait" = "keep"): void {
  if (!loaded) return;
  clearTimeout(saveTimer);
  if (!watchingKeys && typeof window !== "undefined") {
    watchingKeys = true;
    window.addEventListener("keydown", () => (lastKeyAt = Date.now()), true);
  }
  pendingSince ??= Date.now();
  if (change === "keep") pendingMayWait = false;
  saveTimer = setTimeout(delay === 0 ? () => void saveNow() : saveOnceKeysRest, delay);
}

function saveOnceKeysRest(): void {
  const now = Date.now();
  const wait = pendingMayWait ? Math.min(lastKeyAt + TYPING_PAUSE_MS, (pendingSince ?? now) + TYPING_HOLD_MS) - now : 0;
  if (wait > 0) saveTimer = setTimeout(saveOnceKeysRest, wait);
  else void saveNow();
}

export function saveNow(): Promise<void> {
  clearTimeout(saveTimer);
  pendingSince = null;
  pendingMayWait = true;
  const json = writeWorkspace(currentWorkspace());
  saving = saving.then(() =>
    invoke("save_workspace", { json }).then(
      () => {},
      (error: unknown) => {
        toast.error(`The workspace could not be saved: ${sentenceOf(error)}`);
      },
    ),
  );
  return saving;
}

// The page loads again in the same run of the app when its web process
// died (an out-of-memory kill, a graphics crash): the app and the sessions
// it runs went on. A terminal that takes a resize to the page's size is
// live; a driven session is live while its driver still holds it, which an
// answer to a request it never asked shows without touching it (the driver
// refuses in its own words, not with "… is not running.").
const NOT_RUNNING = /\bis not running\.$/;
const PROBE_REQUEST = "page-reload-probe";

export async function stillRunning(list: readonly Session[]): Promise<Set<string>> {
  const live = new Set<string>();
  const size = guessSize();
  await Promise.all(
    // A host's terminal is a local one too (its connection); a host's chat is not probed.
    list
      .filter((s) => s.kind === "terminal" || !s.host)
      .map(async (s) => {
        try {
          if (s.kind === "terminal") await invoke("resize_pty", { id: s.id, cols: size.cols, rows: size.rows });
          else await invoke("agent_respond", { id: s.id, requestId: PROBE_REQUEST, optionId: "" });
          live.add(s.id);
        } catch (error) {
          if (s.kind !== "terminal" && !NOT_RUNNING.test(sentenceOf(error))) live.add(s.id);
        }
      }),
  );
  return live;
}

// Whether this load is the page loading again rather than the app's start.
function pageReloaded(): boolean {
  try {
    const nav = globalThis.performance?.getEntriesByType?.("navigation")[0] as PerformanceNavigationTiming | undefined;
    return nav?.type === "reload";
  } catch {
    return false;
  }
}

export const RELOAD_NOTE = "— the page reloaded: earlier output cannot be shown again —";

export const DAMAGED_WORKSPACE =
  "The saved workspace could not be read, so Corvex Code starts with an empty one; the old file is set aside as workspace.json.damaged when the workspace is next saved.";

function parses(raw: string): boolean {
  try {
    JSON.parse(raw);
    return true;
  } catch {
    return false;
  }
}

// Loads the workspace: every session comes back as a record. Local
// sessions ended with the app and offer a restart, unless the page only
// reloaded and they still run; host sessions whose tmux session still runs
// are attached again.
export async function loadWorkspace(): Promise<void> {
  let raw = "";
  let readOk = true;
  try {
    raw = await invoke("load_workspace");
  } catch (error) {
    readOk = false;
    toast.error(`The workspace could not be read: ${sentenceOf(error)}`);
  }
  const w = readWorkspace(typeof raw === "string" ? raw : "");
  // The native side sets a workspace that does not parse aside at the next
  // save; said here once, as the page starts on an empty one.
  if (typeof raw === "string" && raw.trim() && !parses(raw)) toast.info(DAMAGED_WORKSPACE);
  rest = w.rest;
  const live = await stillRunning(w.sessions);
  const kept = await keptSessions(w.sessions.filter((s) => s.kind === "terminal" && !s.host && !live.has(s.id)));
  const reloaded = live.size > 0 || pageReloaded();
  const endedWhy = reloaded ? "It no longer runs." : "It ended when the app closed.";
  // One update for the whole list: the sidebar is laid out once, not once a session.
  batch(() => {
    setProjects("list", w.projects);
    for (const s of w.sessions) {
      if (live.has(s.id)) upsertSession({ ...s, state: s.kind === "terminal" && s.agent !== "shell" ? "working" : "idle" });
      else upsertSession({ ...s, state: "ended", exitReason: s.host || kept.has(s.id) ? undefined : endedWhy });
      hooks.describe?.(s);
      // Its bytes died with the old page, and the native side keeps none to show again.
      if (live.has(s.id) && s.kind === "terminal") hooks.note?.(s.id, RELOAD_NOTE);
    }
    for (const t of w.layout.tabs) {
      if (t.sessionId && !sessionById(t.sessionId)) continue;
      openTab(keptTab(t), { pane: t.pane ?? 0, focus: false });
    }
    for (const key of w.layout.active) if (key && workbench.tabs.some((t) => t.key === key)) showTab(key);
    if (workbench.tabs.length) showTab(workbench.active[0] ?? workbench.tabs[0]!.key);
  });
  for (const s of w.sessions) void invoke("session_name", { id: s.id, name: s.title }).catch(() => {});
  // What the running sessions still wait on shows again.
  replayOpenAsks(live);
  loaded = true;
  markWorkspaceLoaded(readOk);
  await Promise.all([reattachKept(kept), reattachHosts(w.sessions.filter((s) => !live.has(s.id)))]);
}

// Local terminals whose terminal a keeper held through the app's restart.
// A question that cannot be asked leaves them ended, offering a restart.
async function keptSessions(list: readonly Session[]): Promise<Set<string>> {
  if (!list.length) return new Set();
  const asked = new Set(list.map((s) => s.id));
  try {
    const answer = await invoke("kept_sessions", { ids: [...asked] });
    return new Set((Array.isArray(answer) ? answer : []).filter((id) => asked.has(id)));
  } catch (error) {
    console.warn(`kept sessions: ${sentenceOf(error)}`);
    return new Set();
  }
}

// Attached again as a host's terminal is, in the background: its program is
// not started anew and its start command is not typed again.
async function reattachKept(ids: ReadonlySet<string>): Promise<void> {
  await Promise.all(
    [...ids].map(async (id) => {
      const s = sessionById(id);
      if (!s) return;
      try {
        await launch(s, true, "none");
      } catch (error) {
        patchSession(id, { state: "ended", exitReason: sentenceOf(error) });
      }
    }),
  );
}

async function reattachHosts(list: readonly Session[]): Promise<void> {
  const byHost = new Map<string, string[]>();
  for (const s of list) if (s.host && s.kind === "terminal") (byHost.get(s.host) ?? byHost.set(s.host, []).get(s.host)!).push(s.id);
  await Promise.all(
    [...byHost].map(async ([alias, ids]) => {
      let live: string[] = [];
      try {
        live = await invoke("remote_live_sessions", { alias, ids });
      } catch (error) {
        for (const id of ids) patchSession(id, { exitReason: sentenceOf(error) });
        return;
      }
      for (const id of ids) {
        if (!live.includes(id)) {
          patchSession(id, { exitReason: `It no longer runs on ${alias}.` });
          continue;
        }
        const s = sessionById(id);
        if (!s) continue;
        try {
          await launch(s, true, "none");
        } catch (error) {
          patchSession(id, { state: "ended", exitReason: sentenceOf(error) });
        }
      }
    }),
  );
}

// ---- the janitor and the quiet check ---------------------------------------

export const HYGIENE_PERIOD_MS = 10 * 60 * 1000;

export function startHygiene(): () => void {
  const tick = () => {
    invoke("hygiene_tick", { machines: machinesOf(sessions.list), sessions: sessions.list.map((s) => s.id) }).catch(
      (error: unknown) => console.warn(`janitor: ${sentenceOf(error)}`),
    );
  };
  const first = setTimeout(tick, 30_000);
  const every = setInterval(tick, HYGIENE_PERIOD_MS);
  return () => {
    clearTimeout(first);
    clearInterval(every);
  };
}

// Which running terminal agents are quiet, and which agent runs in each
// terminal (a plain terminal where the person started one). A program starts
// or ends in a terminal only with output (its echo, its prompt), so a terminal
// silent since the last look is not asked again: idle sessions cost nothing.
export function startWatching(period = 20_000): () => void {
  const stirred = new Set<string>();
  const looked = new Set<string>();
  const unlisten = listen("pty-output", ({ id }) => stirred.add(id));
  const look = async () => {
    const running = sessions.list.filter((s) => s.kind === "terminal" && s.state !== "ended" && !s.detached);
    if (!running.length) return;
    const agents = running.filter((s) => s.agent !== "shell");
    if (agents.length) {
      try {
        const quiet = (await invoke("quiet_sessions", { sessions: agents.map((s) => ({ id: s.id, companion: null })) })) as string[];
        for (const s of agents) if (Boolean(s.quiet) !== quiet.includes(s.id)) patchSession(s.id, { quiet: quiet.includes(s.id) });
      } catch {
        // A missed look is made up by the next one.
      }
    }
    const asked = running.filter((s) => !looked.has(s.id) || stirred.has(s.id));
    for (const s of asked) {
      looked.add(s.id);
      stirred.delete(s.id);
    }
    await Promise.all(
      asked.map((s) =>
        invoke("term_agent", { id: s.id }).then(
          (agent) => {
            const a = typeof agent === "string" ? agent : undefined;
            if (a !== s.termAgent) patchSession(s.id, { termAgent: a });
          },
          // Asked again at the next look.
          () => looked.delete(s.id),
        ),
      ),
    );
  };
  const timer = setInterval(() => void look(), period);
  const first = setTimeout(() => void look(), 3000);
  return () => {
    unlisten();
    clearInterval(timer);
    clearTimeout(first);
  };
}

// ---- what the terminal view lends (set by the sessions view at start) -----

export const hooks: {
  describe?: (s: Session) => void;
  size?: (id: string) => { cols: number; rows: number };
  note?: (id: string, text: string) => void;
  forget?: (id: string) => void;
} = {};

export function installSessionControl(): void {
  setSessionControl({ restart: restartSession, close: (id) => closeSession(id), rename: renameSession, start: startSession, halt: haltSession, relocate: relocateSession, keep: () => scheduleSave() });
}
