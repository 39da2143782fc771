// Usage at start: one tab, key "usage", reached from the palette and the
// team's place in the sidebar.
import { registerAction } from "../state/palette";
import { openTab, registerTabKind } from "../state/workbench";
import { UsageView } from "./UsageView";

export function openUsage(): void {
  openTab({ key: "usage", kind: "usage", title: "Usage" });
}

export function startUsage(): void {
  registerTabKind("usage", UsageView);
  registerAction({ id: "usage.open", title: "Usage, tokens and the logbook", group: "Usage", run: openUsage });
}
