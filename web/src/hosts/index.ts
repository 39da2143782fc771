// Remote computers: the hosts view as a Settings section and its palette actions.
import { openSettings } from "../state/route";
import { registerAction } from "../state/palette";
import { registerSettingsSection } from "../state/settings";
import { HostsView } from "./HostsView";
import "./hosts.css";

export function startHosts(): void {
  registerSettingsSection({ id: "remote", title: "Remote computers", order: 50, component: HostsView });
  registerAction({ id: "hosts.open", title: "Settings: Remote computers", group: "Settings", run: () => openSettings("remote") });
}
