// Usage at start: one tab, key "usage", reached from the palette and the
// team's place in the sidebar; readings for the usage history while it runs.
import { lazy } from "solid-js";
import { registerAction } from "../state/palette";
import { openTab, registerTabKind } from "../state/workbench";
import { readAndRecord } from "./recorder";

// The page and its charts load with its first tab, not with the first frame.
const UsageView = lazy(() => import("./UsageView").then((m) => ({ default: m.UsageView })));

const READ_EVERY_MS = 15 * 60_000;
const FIRST_READ_MS = 60_000;

export function openUsage(): void {
  openTab({ key: "usage", kind: "usage", title: "Usage" });
}

export function startUsage(): void {
  registerTabKind("usage", UsageView);
  registerAction({ id: "usage.open", title: "Usage, tokens and the logbook", group: "Usage", run: openUsage });
  // The first reading waits for the start to be over and the sessions to be back.
  setTimeout(() => {
    void readAndRecord();
    setInterval(() => void readAndRecord(), READ_EVERY_MS);
  }, FIRST_READ_MS);
}
