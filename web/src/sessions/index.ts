// The sessions view at start: its sidebar, dialog, palette actions, close
// duties and listeners, then the saved workspace.
import { createEffect, createRoot } from "solid-js";
import { invoke } from "../bridge";
import type { Session } from "../state/sessions";
import { setVisibleSessions } from "../state/view";
import { sessionById, sessions } from "../state/sessions";
import { registerAction } from "../state/palette";
import { registerOverlay } from "../state/overlays";
import { registerSlot } from "../state/slots";
import { activeTab, shownTabs } from "../state/workbench";
import { toast } from "../state/toasts";
import {
  closeSession,
  hearSessionEvents,
  hooks,
  installSessionControl,
  loadWorkspace,
  openSession,
  registerCloseDuties,
  restartSession,
  saveLayoutChanges,
  saveNow,
  scheduleSave,
  startHygiene,
  startWatching,
} from "./lifecycle";
import { restartSessionQuestion, sessionOrder } from "./model";
import { confirm } from "../ui/dialog";
import { NewSessionHost, openNewSession } from "./NewSession";
import { Sidebar, askClose, chosenProject, registerChosenProjectActions, sidebarModel, startRename } from "./Sidebar";

export interface TerminalHooks {
  describe: (id: string, facts: { cwd: string; host?: string }) => void;
  size: (id: string) => { cols: number; rows: number };
  note: (id: string, text: string) => void;
  forget: (id: string) => void;
}

function current(): Session | undefined {
  const id = activeTab()?.sessionId;
  return id ? sessionById(id) : undefined;
}

export function startSessionsView(terminal: TerminalHooks): Promise<void> {
  hooks.describe = (s) => terminal.describe(s.id, s.host ? { cwd: s.cwd, host: s.host } : { cwd: s.cwd });
  hooks.size = terminal.size;
  hooks.note = terminal.note;
  hooks.forget = terminal.forget;
  installSessionControl();
  registerSlot("sidebar", "sessions", Sidebar);
  registerOverlay(NewSessionHost);
  registerCloseDuties();
  hearSessionEvents();

  registerAction({ id: "session.new", title: "New session", group: "Sessions", keys: "Ctrl+T", run: () => openNewSession(chosenProject()) });
  registerAction({
    id: "session.new-here",
    title: "New session in this folder",
    group: "Sessions",
    when: () => Boolean(current()),
    run: () => {
      const s = current()!;
      openNewSession({ cwd: s.projectRoot ?? s.cwd, ...(s.host ? { host: s.host } : {}) });
    },
  });
  registerAction({
    id: "session.rename",
    title: "Rename this session",
    group: "Sessions",
    keys: "F2",
    when: () => Boolean(current()),
    run: () => startRename(current()!.id),
  });
  registerAction({
    id: "session.restart",
    title: "Restart this session",
    group: "Sessions",
    when: () => Boolean(current()),
    run: async () => {
      const s = current()!;
      const question = restartSessionQuestion(s);
      if (question && !(await confirm(question))) return;
      await restartSession(s.id);
    },
  });
  registerAction({
    id: "session.close",
    title: "Close this session",
    group: "Sessions",
    when: () => Boolean(current()),
    run: () => askClose(current()!),
  });
  registerAction({
    id: "session.detach",
    title: "Detach this host session",
    group: "Sessions",
    when: () => Boolean(current()?.host) && current()!.state !== "ended" && !current()!.detached,
    run: () => closeSession(current()!.id, "detach"),
  });
  registerAction({
    id: "session.restart-ended",
    title: "Restart every ended session",
    group: "Sessions",
    when: () => sessions.list.some((s) => s.state === "ended"),
    run: async () => {
      for (const s of sessions.list.filter((x) => x.state === "ended")) {
        await restartSession(s.id).catch((e: unknown) => toast.error(e));
      }
    },
  });
  registerChosenProjectActions();
  registerAction({
    id: "sidebar.focus",
    title: "Go to the session list",
    group: "Sessions",
    keys: "Ctrl+0",
    run: () => document.querySelector<HTMLElement>(".side-list")?.focus(),
  });
  for (let n = 1; n <= 9; n++) {
    registerAction({
      id: `session.go.${n}`,
      title: `Go to session ${n}`,
      group: "Sessions",
      keys: `Ctrl+${n}`,
      when: () => sessionOrder(sidebarModel()).length >= n,
      run: () => {
        const id = sessionOrder(sidebarModel())[n - 1];
        if (id) openSession(id);
      },
    });
  }
  registerAction({
    id: "session.send-files",
    title: "Send files to this host session",
    group: "Sessions",
    when: () => Boolean(current()?.host) && current()!.kind === "terminal" && current()!.state !== "ended",
    run: async () => {
      const s = current()!;
      const picked = await invoke("plugin:dialog|open", { multiple: true, title: `Files for ${s.title} on ${s.host}` });
      const paths = Array.isArray(picked) ? picked : picked ? [picked] : [];
      if (!paths.length) return;
      // The files are copied onto the host; their host paths are typed in for the agent.
      const there = await invoke("remote_attach", { host: s.host!, id: s.id, paths });
      const quoted = there.map((p) => `'${p.replaceAll("'", "'\\''")}'`).join(" ");
      if (quoted) await invoke("write_pty", { id: s.id, data: `${quoted} ` });
      toast.done(there.length === 1 ? "1 file is on the host." : `${there.length} files are on the host.`);
    },
  });
  registerAction({ id: "workspace.save", title: "Save the workspace now", group: "Sessions", run: () => saveNow() });

  window.addEventListener("beforeunload", () => scheduleSave(0));
  saveLayoutChanges();
  // Which sessions are on screen: notifications go only to the others.
  createRoot(() => createEffect(() => setVisibleSessions(shownTabs().flatMap((t) => (t.sessionId ? [t.sessionId] : [])))));
  startHygiene();
  startWatching();
  return loadWorkspace();
}
