// The terminal view: its tab kind and the output listener.
import { registerSettingsSection } from "../state/settings";
import { registerTabKind } from "../state/workbench";
import { TerminalSettings } from "./TerminalSettings";
import { TerminalView } from "./TerminalView";
import { describeTerminal, forgetTerminal, noteInTerminal, startTerminals, terminalSize } from "./terminals";

export function startTerminalView() {
  registerTabKind("terminal", TerminalView);
  registerSettingsSection({ id: "terminals", title: "Terminals", order: 25, component: TerminalSettings });
  startTerminals();
  // What the sessions view may ask of a terminal (wired by the entry).
  return { describe: describeTerminal, size: terminalSize, note: noteInTerminal, forget: forgetTerminal };
}
