// Which chord runs which action, and who gets a key: the app or what has the
// focus. In a terminal the Ctrl chords a shell reads (Ctrl+W erases a word,
// Ctrl+U the line, Ctrl+\ quits, Ctrl+R searches the history) are the
// terminal's; the app's shortcuts there are their Ctrl+Shift forms, as in
// terminal programs. A chord the person set in keys.json is theirs
// everywhere. Outside terminals every shortcut works as bound.
import { createSignal } from "solid-js";
import { actions } from "./palette";

// The person's chords from keys.json, by action id ("" unbinds).
const [custom, setCustom] = createSignal<Record<string, string>>({});
export { custom as customChords, setCustom as setCustomChords };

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

// Ctrl with a letter or with a symbol that makes a control character.
export function isShellChord(chord: string): boolean {
  return /^Ctrl\+([A-Z]|[\\[\]^_@/]|Space)$/.test(chord);
}

// Chords that work while typing: the ones with Ctrl or Alt (bare keys such
// as F2 too), never a plain letter.
function usableInField(chord: string): boolean {
  return chord.includes("Ctrl+") || chord.includes("Alt+") || /^F\d+$/.test(chord);
}

// Where the focus is when a key is pressed.
export type KeyPlace = "terminal" | "field" | "page";

export function placeOf(target: EventTarget | null): KeyPlace {
  if (!(target instanceof Element)) return "page";
  if (target.closest(".xterm")) return "terminal";
  const el = target as HTMLElement;
  return el.tagName === "INPUT" || el.tagName === "TEXTAREA" || el.isContentEditable ? "field" : "page";
}

// The app runs an action, or the key goes on to what has the focus (the
// terminal's program, a field, a view's own keys).
export type KeyRoute = { to: "app"; id: string } | { to: "focus" };

// `chords`: each action's chord as bound; `own`: the actions whose chord the
// person set in keys.json.
export function routeKey(chord: string, place: KeyPlace, chords: ReadonlyMap<string, string>, own: ReadonlySet<string>): KeyRoute {
  if (!chord) return { to: "focus" };
  const find = (c: string, onlyOwn: boolean): string | undefined => {
    for (const [id, bound] of chords) {
      if (bound === c && (!onlyOwn || own.has(id)) && (place === "page" || usableInField(bound))) return id;
    }
    return undefined;
  };
  if (place === "terminal") {
    const theirs = find(chord, true);
    if (theirs) return { to: "app", id: theirs };
    if (isShellChord(chord)) return { to: "focus" };
  }
  const id = find(chord, false);
  if (id) return { to: "app", id };
  if (place === "terminal" && chord.startsWith("Ctrl+Shift+")) {
    const plain = `Ctrl+${chord.slice("Ctrl+Shift+".length)}`;
    const moved = isShellChord(plain) ? find(plain, false) : undefined;
    if (moved) return { to: "app", id: moved };
  }
  return { to: "focus" };
}

// The action a chord runs where the focus is, if any.
export function actionForChord(chord: string, place: KeyPlace): string | undefined {
  const route = routeKey(chord, place, bindings(), new Set(Object.keys(custom())));
  return route.to === "app" ? route.id : undefined;
}

// The chord that runs an action from inside a terminal.
export function terminalChord(id: string, chord: string): string {
  return chord && isShellChord(chord) && !(id in custom()) ? chord.replace(/^Ctrl\+/, "Ctrl+Shift+") : chord;
}

// The chord an action shows where the focus is.
export function chordShown(id: string, place: KeyPlace): string {
  const chord = bindings().get(id) ?? "";
  return place === "terminal" ? terminalChord(id, chord) : chord;
}
