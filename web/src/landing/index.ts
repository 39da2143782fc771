// The Landing queue: one tab, key "landing".
import { invoke, listen } from "../bridge";
import type { LandingSnapshot } from "../bridge/commands/landing";
import { followed } from "../state/lands";
import { registerAction } from "../state/palette";
import { toast } from "../state/toasts";
import { openTab, registerTabKind } from "../state/workbench";
import { LandingView } from "./LandingView";
import { STATE_WORD, locate, settled } from "./model";

// Which followed changes' ends were said: each once, whichever view is open.
// The first status after the start only notes what had already ended.
const told = new Set<string>();
let seen = false;

export function tellEnds(status: LandingSnapshot | null): void {
  if (!status) return;
  const quiet = !seen;
  seen = true;
  for (const f of followed()) {
    const w = locate(status, f.number, f.project);
    const key = `${w?.project ?? f.project ?? ""}#${f.number}`;
    if (!w || !settled(w.state)) {
      told.delete(key);
      continue;
    }
    if (told.has(key)) continue;
    told.add(key);
    if (quiet || (f.asked && settled(f.asked.state))) continue;
    if (w.state === "landed") toast.done(`#${f.number} landed in ${w.project}.`);
    else toast.error(`#${f.number} ${STATE_WORD[w.state]} in ${w.project}${w.reason ? `: ${w.reason}` : "."}`);
  }
}

export function openLanding(): void {
  openTab({ key: "landing", kind: "landing", title: "Landing" });
}

export function startLanding(): void {
  registerTabKind("landing", LandingView);
  listen("landing-status", (a) => tellEnds(a.status));
  // The poller runs from the start: followed changes, the hotspot hints of
  // reviews and the overlap notes all read its view.
  void invoke("landing_status").then((a) => tellEnds(a.status), () => undefined);
  registerAction({ id: "landing.open", title: "Landing queue", group: "Landing", run: openLanding });
}
