// The sessions of the workspace: one record per session, whatever drives it
// (a terminal, headless Claude Code, an ACP agent), here or on a host. The
// sessions view owns starting and closing them; other views read this store
// and add their own marks through `patchSession`.
import { createStore, produce } from "solid-js/store";
import { noteOutsideChanges } from "./outsideChanges";

export type SessionKind = "terminal" | "claude-stream" | "acp";
export type SessionState = "starting" | "working" | "idle" | "done" | "failed" | "ended";

export interface Session {
  id: string; // the workspace session id (the native side's `sessionId`/`wsSession`)
  kind: SessionKind;
  agent: string; // catalogue id: "claude", "codex", "bash", ...
  title: string;
  cwd: string;
  projectRoot?: string;
  host?: string; // a host alias; absent for this computer
  worktree?: string;
  branch?: string; // the branch its worktree works on
  role?: string;
  state: SessionState;
  orchestrator?: boolean; // an Orchestrator conversation
  startedBy?: "person" | "orchestrator";
  agentSessionId?: string; // the agent's own id (to resume)
  homeCwd?: string; // where a session moved to a host came from
  exitCode?: number | null;
  createdAt: number;
  // Open: the views keep their own members on a session (its folder, task,
  // move and Orchestrator marks), which the workspace file carries as they are.
  [member: string]: unknown;
}

const [sessions, setSessions] = createStore<{ list: Session[] }>({ list: [] });

export { sessions };

export function sessionById(id: string): Session | undefined {
  return sessions.list.find((s) => s.id === id);
}

// An agent's turn that ends (working, then anything else) may have changed
// files behind the views that show a folder's state: they read it again.
function heardState(before: SessionState | undefined, after: SessionState | undefined): void {
  if (before === "working" && after !== undefined && after !== "working") noteOutsideChanges();
}

export function upsertSession(session: Session): void {
  const before = sessionById(session.id)?.state;
  setSessions(
    produce((s) => {
      const at = s.list.findIndex((x) => x.id === session.id);
      if (at >= 0) s.list[at] = { ...s.list[at]!, ...session };
      else s.list.push(session);
    }),
  );
  heardState(before, session.state);
}

export function patchSession(id: string, patch: Partial<Session>): void {
  const before = sessionById(id)?.state;
  setSessions(
    produce((s) => {
      const at = s.list.findIndex((x) => x.id === id);
      if (at >= 0) Object.assign(s.list[at]!, patch);
    }),
  );
  heardState(before, patch.state);
}

export function removeSession(id: string): void {
  setSessions("list", (list) => list.filter((s) => s.id !== id));
}

// What the sessions view does to a session, for the views that show one
// (a terminal's Restart, a chat's Close) without importing that view.
export interface SessionControl {
  // `behind`: its tab, if it opens one, opens behind the shown one.
  restart(id: string, how?: { behind?: boolean }): Promise<void>;
  close(id: string): Promise<void>;
  rename(id: string, name: string): Promise<void>;
  // Starts a session as the person's own starts do (the Orchestrator's tools).
  start?(request: SessionStart): Promise<Session>;
  // Around a move (see the hosts view): stop it where it is, start it at the new place.
  halt?(id: string): Promise<void>;
  relocate?(id: string, to: { host?: string; cwd: string; homeCwd?: string; projectRoot?: string; start?: boolean }): Promise<void>;
  // Saves the workspace soon: for marks other views keep on a session.
  keep?(): void;
}

export interface SessionStart {
  agent: string;
  driver: "shell" | "claude-pty" | "acp" | "terminal";
  stream?: boolean;
  cwd: string;
  projectRoot?: string;
  host?: string;
  role?: string;
  title?: string;
  worktree?: string;
  model?: string;
  effort?: string;
  prompt?: string;
  resumeId?: string;
  startedBy?: "person" | "orchestrator";
  spawnedBy?: string;
  behind?: boolean; // its tab opens behind the shown one: the person did not start it here
  orchestrator?: boolean; // an Orchestrator conversation
  queenAsk?: boolean; // its tool calls wait for the person's approval
  instanceAction?: string; // a terminal that runs one of Corvex's fixes
  cloudConnect?: boolean; // a terminal that connects to the team's cloud,
  shareConsent?: string; //   consenting to a sharing request,
  queenVault?: string; //   or linking the Orchestrator's folder to the team's vault
  command?: string; // a terminal's command, typed once its shell is up
  folder?: string; // the sidebar folder it starts in
  onMac?: string; // the host a session run here through the host pool was meant for
}

let control: SessionControl | null = null;

export function setSessionControl(c: SessionControl | null): void {
  control = c;
}

export function sessionControl(): SessionControl | null {
  return control;
}

// Whether the workspace came back from disk at start ("unreadable" when it
// could not be read): what is kept per session may be cleaned up only after
// a good read.
let loadState: "loading" | "loaded" | "unreadable" = "loading";
const waiters: ((ok: boolean) => void)[] = [];
export function markWorkspaceLoaded(ok: boolean): void {
  loadState = ok ? "loaded" : "unreadable";
  for (const w of waiters.splice(0)) w(ok);
}
export function workspaceState(): "loading" | "loaded" | "unreadable" {
  return loadState;
}
export function workspaceLoaded(): Promise<boolean> {
  if (loadState !== "loading") return Promise.resolve(loadState === "loaded");
  return new Promise((resolve) => waiters.push(resolve));
}
