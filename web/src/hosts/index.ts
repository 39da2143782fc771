// Remote computers: the hosts view as a Settings section and its palette actions.
import { lazy } from "solid-js";
import { invoke } from "../bridge";
import { openSettings } from "../state/route";
import { registerAction } from "../state/palette";
import { sessionById } from "../state/sessions";
import { registerSettingsSection } from "../state/settings";
import { toast } from "../state/toasts";
import { activeTab } from "../state/workbench";
import { enterSentence, interruptSentence } from "./hostActions";
import { setMoveRequest } from "./request";
import { moveEverything } from "./everything";
import { setMoveEverything } from "../state/moves";
import "./hosts.css";

// The pages load with their first tab or section, not with the first frame.
const HostsView = lazy(() => import("./HostsView").then((m) => ({ default: m.HostsView })));

const focused = () => {
  const id = activeTab()?.sessionId;
  return id ? sessionById(id) : undefined;
};

// The focused session's move: its preflight shows in Remote computers first.
async function moveFocused(): Promise<void> {
  const s = focused();
  if (!s) {
    toast.info("Open a session's tab first.");
    return;
  }
  let alias = "";
  if (!s.host) {
    const reg = await invoke("remote_hosts_load").catch(() => null);
    const d = reg?.registry.default;
    alias = d && d !== "local" ? d : (reg?.registry.hosts[0]?.alias ?? "");
  }
  setMoveRequest({ session: s.id, alias });
  openSettings("remote");
}

// The focused session when it is a terminal running on a host.
const focusedHostTerminal = () => {
  const s = focused();
  return s?.host && s.kind === "terminal" ? s : undefined;
};

async function onFocusedHost(run: (host: string, id: string, title: string) => Promise<string>): Promise<void> {
  const s = focusedHostTerminal();
  if (!s?.host) return;
  try {
    toast.done(await run(s.host, s.id, s.title));
  } catch (error) {
    toast.error(error);
  }
}

export function startHosts(): void {
  registerSettingsSection({ id: "remote", title: "Remote computers", order: 50, component: HostsView });
  setMoveEverything(moveEverything);
  registerAction({ id: "hosts.move-session", title: "Move this session to a host", group: "Sessions", when: () => !!focused() && !focused()!.host, run: () => void moveFocused() });
  registerAction({
    id: "hosts.press-enter",
    title: "Press Enter in this host session",
    group: "Sessions",
    when: () => !!focusedHostTerminal(),
    run: () => void onFocusedHost(async (host, id, title) => (await invoke("remote_enter", { host, id }), enterSentence(title))),
  });
  registerAction({
    id: "hosts.interrupt-if-frozen",
    title: "Interrupt this host session if frozen",
    group: "Sessions",
    when: () => !!focusedHostTerminal(),
    run: () => void onFocusedHost(async (host, id, title) => interruptSentence(title, await invoke("remote_interrupt_if_frozen", { host, id }))),
  });
  registerAction({ id: "hosts.move-back", title: "Move this session back to this computer", group: "Sessions", when: () => !!focused()?.host && !focused()!.orchestrator, run: () => void moveFocused() });
}
