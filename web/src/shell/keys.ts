// Keyboard shortcuts: each binds a chord to a palette action by its id.
// The defaults are the actions' own `keys`; the person's changes live in
// keys.json ({"keys": {"<action id>": "Ctrl+T" | ""}}), an empty chord
// unbinding the key. One listener in the capture phase, so a focused
// terminal does not swallow the workspace's chords.
import { createSignal } from "solid-js";
import { invoke, sentenceOf } from "../bridge";
import { actions } from "../state/palette";
import { toast } from "../state/toasts";

const [custom, setCustom] = createSignal<Record<string, string>>({});
let fileRest: Record<string, unknown> = {};

export { custom as customKeys };

// "Ctrl+Shift+K" from a key event; "" for a lone modifier.
export function chordOf(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey">): string {
  if (["Control", "Shift", "Alt", "Meta"].includes(e.key)) return "";
  const parts: string[] = [];
  if (e.ctrlKey || e.metaKey) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  let key = e.key;
  if (key.length === 1) key = key.toUpperCase();
  else if (key === " ") key = "Space";
  parts.push(key);
  return parts.join("+");
}

export function normalChord(text: string): string {
  return text
    .split("+")
    .map((p) => p.trim())
    .filter(Boolean)
    .map((p) => (p.length === 1 ? p.toUpperCase() : p[0]!.toUpperCase() + p.slice(1)))
    .map((p) => (p === "Cmd" || p === "Control" || p === "Meta" ? "Ctrl" : p))
    .join("+");
}

// The chord of each action: the person's own where set, else the default.
export function bindings(): Map<string, string> {
  const out = new Map<string, string>();
  const mine = custom();
  for (const a of actions()) {
    const chord = a.id in mine ? mine[a.id]! : (a.keys ?? "");
    if (chord) out.set(a.id, normalChord(chord));
  }
  return out;
}

// Chords that work while typing in a field: the ones with Ctrl or Alt
// (bare keys such as F2 too), never a plain letter.
function usableInField(chord: string): boolean {
  return chord.includes("Ctrl+") || chord.includes("Alt+") || /^F\d+$/.test(chord);
}

export function actionFor(chord: string, inField: boolean): string | undefined {
  if (!chord) return undefined;
  for (const [id, c] of bindings()) if (c === chord && (!inField || usableInField(c))) return id;
  return undefined;
}

export function startKeys(): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.defaultPrevented || e.isComposing) return;
    const target = e.target as HTMLElement | null;
    const inField = Boolean(target && (target.tagName === "INPUT" || target.tagName === "TEXTAREA" || target.isContentEditable));
    if (document.querySelector(".modal-back") && !(e.ctrlKey && e.key.toLowerCase() === "k")) return;
    const id = actionFor(chordOf(e), inField);
    if (!id) return;
    const action = actions().find((a) => a.id === id);
    if (!action) return;
    e.preventDefault();
    e.stopPropagation();
    Promise.resolve()
      .then(() => action.run())
      .catch((error: unknown) => toast.error(`${action.title}: ${sentenceOf(error)}`));
  };
  window.addEventListener("keydown", onKey, true);
  void loadKeys();
  return () => window.removeEventListener("keydown", onKey, true);
}

export async function loadKeys(): Promise<string | null> {
  try {
    const file = await invoke("keys_file_load");
    const doc = file.text ? (JSON.parse(file.text) as Record<string, unknown>) : {};
    const { keys, ...rest } = doc;
    fileRest = rest;
    const out: Record<string, string> = {};
    if (keys && typeof keys === "object" && !Array.isArray(keys)) {
      for (const [id, chord] of Object.entries(keys as Record<string, unknown>)) if (typeof chord === "string") out[id] = chord;
    }
    setCustom(out);
    return null;
  } catch (error) {
    return sentenceOf(error);
  }
}

// Saves the person's bindings; rejects with the native sentence.
export async function saveKeys(next: Record<string, string>): Promise<void> {
  await invoke("keys_file_save", { json: JSON.stringify({ ...fileRest, keys: next }, null, 2) });
  setCustom(next);
}
