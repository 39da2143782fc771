// Keyboard shortcuts: each binds a chord to a palette action by its id.
// The defaults are the actions' own `keys`; the person's changes live in
// keys.json ({"keys": {"<action id>": "Ctrl+T" | ""}}), an empty chord
// unbinding the key. One listener in the capture phase, so a focused
// terminal does not swallow the workspace's chords; which chords a terminal
// keeps is decided in state/chords.ts.
import { invoke, sentenceOf } from "../bridge";
import { type KeyPlace, actionForChord, bindings, customChords, normalChord, placeOf, setCustomChords } from "../state/chords";
import { actions } from "../state/palette";
import { toast } from "../state/toasts";

let fileRest: Record<string, unknown> = {};
// Why keys.json was not loaded; while set, no save replaces what it holds.
let unloaded = "";

export { customChords as customKeys, bindings, normalChord };

// The unshifted symbol of a key by its place, so that Ctrl+Shift+\\ is that
// chord and not Ctrl+Shift+| (Shift changes a key's text, not its place).
const SYMBOL_AT: Record<string, string> = {
  Backslash: "\\",
  BracketLeft: "[",
  BracketRight: "]",
  Slash: "/",
  Minus: "-",
  Equal: "=",
  Semicolon: ";",
  Quote: "'",
  Comma: ",",
  Period: ".",
  Backquote: "`",
};

// "Ctrl+Shift+K" from a key event; "" for a lone modifier.
export function chordOf(e: Pick<KeyboardEvent, "key" | "ctrlKey" | "metaKey" | "altKey" | "shiftKey"> & { code?: string }): string {
  if (["Control", "Shift", "Alt", "Meta"].includes(e.key)) return "";
  const parts: string[] = [];
  const ctrl = e.ctrlKey || e.metaKey;
  if (ctrl) parts.push("Ctrl");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  let key = e.key;
  const symbol = e.code ? SYMBOL_AT[e.code] : undefined;
  if (ctrl && e.shiftKey && symbol && key.length === 1 && !/[\p{L}\p{N}]/u.test(key)) key = symbol;
  if (key === " ") key = "Space";
  else if (key.length === 1) key = key.toUpperCase();
  parts.push(key);
  return parts.join("+");
}

// The action a chord runs; `place` is where the focus is (true: a field).
export function actionFor(chord: string, place: KeyPlace | boolean): string | undefined {
  return actionForChord(chord, typeof place === "boolean" ? (place ? "field" : "page") : place);
}

export function startKeys(): () => void {
  const onKey = (e: KeyboardEvent) => {
    if (e.defaultPrevented || e.isComposing) return;
    if (document.querySelector(".modal-back") && !(e.ctrlKey && e.key.toLowerCase() === "k")) return;
    const id = actionFor(chordOf(e), placeOf(e.target));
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
  void loadKeys().then((failed) => {
    if (failed) toast.error(`Your keyboard shortcuts could not be loaded: ${failed}`);
  });
  return () => window.removeEventListener("keydown", onKey, true);
}

export async function loadKeys(): Promise<string | null> {
  try {
    const file = await invoke("keys_file_load");
    if (file.damaged) toast.info(`keys.json could not be read; it was set aside as ${file.damaged}, and the shortcuts are the defaults.`);
    const doc = file.text ? (JSON.parse(file.text) as Record<string, unknown>) : {};
    const { keys, ...rest } = doc;
    fileRest = rest;
    const out: Record<string, string> = {};
    if (keys && typeof keys === "object" && !Array.isArray(keys)) {
      for (const [id, chord] of Object.entries(keys as Record<string, unknown>)) if (typeof chord === "string") out[id] = chord;
    }
    setCustomChords(out);
    unloaded = "";
    return null;
  } catch (error) {
    unloaded = sentenceOf(error);
    return unloaded;
  }
}

// Saves the person's bindings; rejects with the native sentence.
export async function saveKeys(next: Record<string, string>): Promise<void> {
  if (unloaded) throw new Error(`The shortcuts were not saved, since keys.json could not be loaded: ${unloaded}`);
  await invoke("keys_file_save", { json: JSON.stringify({ ...fileRest, keys: next }, null, 2) });
  setCustomChords(next);
}
