// The terminal view: its tab kind and the output listener.
import { lazy } from "solid-js";
import { registerSettingsSection } from "../state/settings";
import { registerTabKind } from "../state/workbench";
import { describeTerminal, forgetTerminal, noteInTerminal, startTerminals, terminalSize } from "./terminals";

// The pages load with their first tab or section, not with the first frame.
const TerminalView = lazy(() => import("./TerminalView").then((m) => ({ default: m.TerminalView })));
const TerminalSettings = lazy(() => import("./TerminalSettings").then((m) => ({ default: m.TerminalSettings })));

export function startTerminalView() {
  registerTabKind("terminal", TerminalView);
  registerSettingsSection({ id: "terminals", title: "Terminals", order: 25, component: TerminalSettings });
  startTerminals();
  // What the sessions view may ask of a terminal (wired by the entry).
  return { describe: describeTerminal, size: terminalSize, note: noteInTerminal, forget: forgetTerminal };
}
