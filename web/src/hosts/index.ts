// Remote computers: the hosts view as a Settings section and its palette actions.
import { lazy } from "solid-js";
import { invoke } from "../bridge";
import { openSettings } from "../state/route";
import { registerAction } from "../state/palette";
import { sessionById } from "../state/sessions";
import { registerSettingsSection } from "../state/settings";
import { toast } from "../state/toasts";
import { activeTab } from "../state/workbench";
import { setMoveRequest } from "./request";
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

export function startHosts(): void {
  registerSettingsSection({ id: "remote", title: "Remote computers", order: 50, component: HostsView });
  registerAction({ id: "hosts.move-session", title: "Move this session to a host", group: "Sessions", when: () => !!focused() && !focused()!.host, run: () => void moveFocused() });
  registerAction({ id: "hosts.move-back", title: "Move this session back to this computer", group: "Sessions", when: () => !!focused()?.host && !focused()!.orchestrator, run: () => void moveFocused() });
}
