// Which sessions the person can see right now, kept by the shell's layout,
// so that notifications go only to sessions out of view.
import { createSignal } from "solid-js";

const [visible, setVisible] = createSignal<ReadonlySet<string>>(new Set());

export function setVisibleSessions(ids: Iterable<string>): void {
  setVisible(new Set(ids));
}

export function visibleSessions(): ReadonlySet<string> {
  return visible();
}

function windowSeen(): boolean {
  if (typeof document === "undefined") return false;
  return document.visibilityState === "visible" && document.hasFocus();
}

export function sessionInView(sessionId: string | undefined): boolean {
  if (!windowSeen()) return false;
  return sessionId === undefined ? true : visible().has(sessionId);
}
