// Components a view shows above the workspace (its dialogs), rendered by the
// shell in the order registered, so no view edits the shell's frame.
import type { Component } from "solid-js";
import { createSignal } from "solid-js";

const [list, setList] = createSignal<Component[]>([]);

export function registerOverlay(c: Component): void {
  setList((l) => (l.includes(c) ? l : [...l, c]));
}

export function overlays(): Component[] {
  return list();
}
