// The Help menu's events, the quit with unsaved files, the shell's
// own palette actions, and page errors sent where the person agreed to it.
import { invoke, listen, sentenceOf } from "../bridge";
import { registerAction } from "../state/palette";
import { setInboxOpen, inboxOpen } from "../state/route";
import { toast } from "../state/toasts";
import { activeTab, closeTab, openTab, setSplit, workbench } from "../state/workbench";
import { type ConfirmOptions, confirm } from "../ui/dialog";
import { unsaved } from "../editor/store";
import { type Session, sessions } from "../state/sessions";
import { registerProjectAction } from "../state/rowActions";
import { openPalette } from "../ui/Palette";

export type HelpPage = "docs" | "keys" | "agents";

const HELP_TITLES: Record<HelpPage, string> = { docs: "Getting Started", keys: "Keyboard Shortcuts", agents: "Help for Agents" };

export function openHelp(page: HelpPage): void {
  openTab({ key: `help:${page}`, kind: "help", title: HELP_TITLES[page], data: { page } });
}

async function writeToSupport(): Promise<void> {
  try {
    await invoke("support_mail");
  } catch (error) {
    toast.error(error);
  }
}

// The chats that a quit stops in the middle of a turn. A session on a host
// keeps running there, and a terminal ends with the app as it always has.
export function workingAgents(list: readonly Session[] = sessions.list): Session[] {
  return list.filter((s) => !s.host && !s.detached && (s.kind === "claude-stream" || s.kind === "acp") && s.state === "working");
}

function agentsSentence(n: number): string {
  return n === 1 ? "1 agent is working. Quit and stop it?" : `${n} agents are working. Quit and stop them?`;
}

function namesOf(working: readonly Session[]): string {
  const names = working.slice(0, 5).map((s) => s.title);
  return names.join(", ") + (working.length > 5 ? ` and ${working.length - 5} more` : "");
}

function turnsLine(working: readonly Session[]): string {
  return working.length === 1 ? `Its turn ends where it is: ${namesOf(working)}.` : `Their turns end where they are: ${namesOf(working)}.`;
}

// What to ask before the app quits: nothing when every file is saved and no
// agent is in the middle of a turn.
export function quitQuestion(unsavedFiles: number, working: readonly Session[]): ConfirmOptions | null {
  if (unsavedFiles > 0) {
    return {
      title: "Quit with unsaved files?",
      body: [
        unsavedFiles === 1 ? "1 file has changes that are not saved." : `${unsavedFiles} files have changes that are not saved.`,
        "Quitting now loses them.",
        ...(working.length ? [agentsSentence(working.length), turnsLine(working)] : []),
      ],
      confirmLabel: "Quit anyway",
      cancelLabel: "Keep working",
      danger: true,
    };
  }
  if (!working.length) return null;
  return {
    title: agentsSentence(working.length),
    body: [turnsLine(working)],
    confirmLabel: working.length === 1 ? "Quit and stop it" : "Quit and stop them",
    cancelLabel: "Keep working",
    danger: true,
  };
}

// The page's own quit: asks first when files are unsaved or agents are
// working, then quits through the editor's command (which no guard holds).
export async function quitApp(
  unsavedFiles: number,
  ask: (o: ConfirmOptions) => Promise<boolean> = confirm,
  beforeQuit: () => Promise<void> = async () => {},
  working: readonly Session[] = workingAgents(),
): Promise<boolean> {
  const question = quitQuestion(unsavedFiles, working);
  if (question && !(await ask(question))) return false;
  await beforeQuit().catch(() => {});
  try {
    await invoke("code_quit");
  } catch (error) {
    toast.error(error);
    return false;
  }
  return true;
}

// "code-quit-asked": the window is closing while files are unsaved.
export function askQuit(unsavedFiles: number, beforeQuit: () => Promise<void> = async () => {}): Promise<boolean> {
  return quitApp(unsavedFiles, confirm, beforeQuit);
}

// What to ask before a restart: nothing when every file is saved and no
// agent is working. A restart exits with success, which the quit guard for
// unsaved files lets through, so the page asks first.
export function restartQuestion(paths: readonly string[], working: readonly Session[] = []): ConfirmOptions | null {
  const agents = working.length ? [`${working.length === 1 ? "1 agent is working" : `${working.length} agents are working`}; restarting stops ${working.length === 1 ? "it" : "them"}: ${namesOf(working)}.`] : [];
  if (!paths.length) {
    if (!agents.length) return null;
    return { title: "Restart and stop the agents?", body: agents, confirmLabel: "Restart anyway", cancelLabel: "Keep working", danger: true };
  }
  const shown = paths.slice(0, 5).join(", ") + (paths.length > 5 ? ` and ${paths.length - 5} more` : "");
  return {
    title: "Restart with unsaved files?",
    body: [paths.length === 1 ? `1 file has changes that are not saved: ${shown}.` : `${paths.length} files have changes that are not saved: ${shown}.`, "Restarting now loses them.", ...agents],
    confirmLabel: "Restart anyway",
    cancelLabel: "Keep working",
    danger: true,
  };
}

export async function askRestart(
  paths: readonly string[],
  ask: (o: ConfirmOptions) => Promise<boolean> = confirm,
  beforeQuit: () => Promise<void> = async () => {},
  working: readonly Session[] = workingAgents(),
): Promise<boolean> {
  const question = restartQuestion(paths, working);
  if (question && !(await ask(question))) return false;
  await beforeQuit().catch(() => {});
  try {
    await invoke("restart_app");
  } catch (error) {
    toast.error(error);
    return false;
  }
  return true;
}

export function startMenus(beforeQuit: () => Promise<void>): () => void {
  const offs = [
    listen("menu-help", (page) => {
      if (page === "mail") void writeToSupport();
      else if (page === "docs" || page === "keys" || page === "agents") openHelp(page);
    }),
    listen("code-quit-asked", (n) => void askQuit(typeof n === "number" ? n : 0, beforeQuit)),
  ];
  const acts = [
    registerAction({ id: "app.palette", title: "Command palette", group: "App", keys: "Ctrl+K", run: () => openPalette() }),
    registerAction({ id: "app.inbox", title: "Show what needs you", group: "App", keys: "Ctrl+Shift+N", run: () => setInboxOpen(!inboxOpen()) }),
    registerAction({ id: "help.docs", title: "Getting started", group: "Help", run: () => openHelp("docs") }),
    registerAction({ id: "help.keys", title: "Keyboard shortcuts", group: "Help", run: () => openHelp("keys") }),
    registerAction({ id: "help.agents", title: "Help for agents", group: "Help", run: () => openHelp("agents") }),
    registerAction({ id: "help.mail", title: "Write to support", group: "Help", run: () => writeToSupport() }),
    registerAction({ id: "app.restart", title: "Restart Corvex Code", group: "App", run: () => askRestart(unsaved().map((f) => f.path), confirm, beforeQuit) }),
    registerAction({ id: "app.quit", title: "Quit Corvex Code", group: "App", run: () => quitApp(unsaved().length, confirm, beforeQuit) }),
    registerAction({
      id: "tab.close",
      title: "Close this tab",
      group: "Tabs",
      keys: "Ctrl+W",
      when: () => Boolean(activeTab()),
      run: () => closeTab(activeTab()!.key),
    }),
    registerAction({
      id: "tab.split",
      title: "Move this tab to the other side",
      group: "Tabs",
      keys: "Ctrl+\\",
      when: () => Boolean(activeTab()),
      run: () => {
        const t = activeTab()!;
        openTab(t, { pane: (t.pane ?? 0) === 0 ? 1 : 0 });
      },
    }),
    registerAction({ id: "tab.unsplit", title: "Join both sides", group: "Tabs", when: () => workbench.split, run: () => setSplit(false) }),
    registerAction({
      id: "tab.next",
      title: "Next tab",
      group: "Tabs",
      keys: "Ctrl+Tab",
      when: () => workbench.tabs.length > 1,
      run: () => cycleTab(1),
    }),
    registerAction({
      id: "tab.previous",
      title: "Previous tab",
      group: "Tabs",
      keys: "Ctrl+Shift+Tab",
      when: () => workbench.tabs.length > 1,
      run: () => cycleTab(-1),
    }),
    // A folder on this computer only: the file manager is this computer's.
    registerProjectAction({ id: "project.reveal", icon: "folder-open", title: "Open in file manager", when: (p) => !p.host, run: (p) => invoke("reveal", { path: p.root }) }),
    registerAction({ id: "app.settings.keys", title: "Change keyboard shortcuts", group: "App", run: () => openHelp("keys") }),
  ];
  return () => [...offs, ...acts].forEach((f) => f());
}

function cycleTab(step: number): void {
  const pane = workbench.focusedPane;
  const tabs = workbench.tabs.filter((t) => (t.pane ?? 0) === pane);
  const at = tabs.findIndex((t) => t.key === workbench.active[pane]);
  const next = tabs[(at + step + tabs.length) % tabs.length];
  if (next) openTab(next, { pane });
}

// ---- page errors -----------------------------------------------------------

let allowed: { yes: boolean; at: number } | null = null;
let sent = 0;
const seen = new Set<string>();

async function consented(): Promise<boolean> {
  // The person's decision is kept by the native side; asked at most once a minute.
  if (allowed && Date.now() - allowed.at < 60_000) return allowed.yes;
  try {
    const status = await invoke("crash_reports_status");
    allowed = { yes: status.enabled === true && status.reconfirm !== true, at: Date.now() };
  } catch {
    allowed = { yes: false, at: Date.now() };
  }
  return allowed.yes;
}

export async function reportPageError(kind: "error" | "rejection", message: string, stack: string): Promise<boolean> {
  const key = `${kind}:${message}`;
  if (seen.has(key) || sent >= 5) return false;
  seen.add(key);
  if (!(await consented())) return false;
  sent++;
  await invoke("crash_report_send", { report: { kind, message, stack } }).catch(() => {});
  return true;
}

export function startCrashReports(): () => void {
  const onError = (e: ErrorEvent) => {
    const err = e.error as Error | undefined;
    void reportPageError("error", err?.message ?? e.message ?? "error", err?.stack ?? `${e.filename}:${e.lineno}:${e.colno}`);
  };
  const onRejection = (e: PromiseRejectionEvent) => {
    const r = e.reason as Error | undefined;
    void reportPageError("rejection", r instanceof Error ? r.message : sentenceOf(r), r instanceof Error ? (r.stack ?? "") : "");
  };
  window.addEventListener("error", onError);
  window.addEventListener("unhandledrejection", onRejection);
  return () => {
    window.removeEventListener("error", onError);
    window.removeEventListener("unhandledrejection", onRejection);
  };
}
