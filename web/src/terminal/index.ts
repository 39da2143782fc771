// The terminal view: its tab kind and the output listener.
import { registerTabKind } from "../state/workbench";
import { TerminalView } from "./TerminalView";
import { describeTerminal, forgetTerminal, noteInTerminal, startTerminals, terminalSize } from "./terminals";

export function startTerminalView() {
  registerTabKind("terminal", TerminalView);
  startTerminals();
  // What the sessions view may ask of a terminal (wired by the entry).
  return { describe: describeTerminal, size: terminalSize, note: noteInTerminal, forget: forgetTerminal };
}
