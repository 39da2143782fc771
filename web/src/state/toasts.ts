// Short messages at the corner of the window: errors stay until dismissed,
// the rest leave after a few seconds.
import { createStore } from "solid-js/store";
import { sentenceOf } from "../bridge";

export type ToastKind = "info" | "error" | "done";

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
}

const [toasts, setToasts] = createStore<{ items: Toast[] }>({ items: [] });
let next = 1;

export { toasts };

export function dismissToast(id: number): void {
  setToasts("items", (items) => items.filter((t) => t.id !== id));
}

export function showToast(kind: ToastKind, text: string, lingerMs = 5000): number {
  const id = next++;
  setToasts("items", (items) => [...items.slice(-4), { id, kind, text }]);
  if (kind !== "error") setTimeout(() => dismissToast(id), lingerMs);
  return id;
}

export const toast = {
  info: (text: string) => showToast("info", text),
  done: (text: string) => showToast("done", text),
  error: (error: unknown) => showToast("error", sentenceOf(error)),
};
