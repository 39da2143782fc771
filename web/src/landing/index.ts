// The Landing queue: one tab, key "landing".
import { registerAction } from "../state/palette";
import { openTab, registerTabKind } from "../state/workbench";
import { LandingView } from "./LandingView";

export function openLanding(): void {
  openTab({ key: "landing", kind: "landing", title: "Landing" });
}

export function startLanding(): void {
  registerTabKind("landing", LandingView);
  registerAction({ id: "landing.open", title: "Landing queue", group: "Landing", run: openLanding });
}
