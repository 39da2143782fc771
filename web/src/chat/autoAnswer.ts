// Auto-take: the person may give a kind of question its answer ahead of
// time. When such a question waits and the person has not answered it within
// the set minutes, the remembered answer is taken, and the decision is kept
// in the "taken" list (newest 50) so the person can see what was answered for
// them. The document is stored as text by `auto_answer_save`; its rules live
// in a member of their own ("rules"), which the native side keeps.
import { createStore, produce } from "solid-js/store";
import { invoke, sentenceOf } from "../bridge";
import { toast } from "../state/toasts";
import { firstChars } from "../state/text";

export interface Rule {
  key: string;
  question: string; // shown to the person
  answer: string; // what goes back (the option id or text)
  label: string;
}

export interface Taken {
  id: string;
  key: string;
  at: string;
  name?: string;
  conv?: string;
  answers: { question: string; answer: string }[];
}

export interface AutoDoc {
  v: 2;
  settings: { on: boolean; minutes: number };
  taken: Taken[];
  rules: Rule[];
  // Open: the page's own file, whose members a later version wrote are kept on saving.
  [member: string]: unknown;
}

export function emptyDoc(): AutoDoc {
  return { v: 2, settings: { on: true, minutes: 5 }, taken: [], rules: [] };
}

// A question's kind: its text and its offered answers, whatever session asks.
export function questionKey(text: string, options: readonly string[]): string {
  const s = `${text.trim().toLowerCase()}\u0000${[...options].sort().join("\u0001")}`;
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 0x01000193) >>> 0;
  }
  return `q-${h.toString(16).padStart(8, "0")}-${s.length}`;
}

// Reads a stored text; anything unusable gives the empty document (the
// native side already moved a damaged file aside).
export function parseDoc(text: string): AutoDoc {
  if (!text) return emptyDoc();
  try {
    const d = JSON.parse(text) as Partial<AutoDoc>;
    if (d.v !== 2 || !d.settings || !Array.isArray(d.taken)) return emptyDoc();
    return { ...d, v: 2, settings: d.settings, taken: d.taken, rules: Array.isArray(d.rules) ? d.rules : [] } as AutoDoc;
  } catch {
    return emptyDoc();
  }
}

const cut = firstChars;

// The decision as the store takes it (lengths within its limits).
export function takenOf(rule: Rule, sessionId: string, now: Date, n: number): Taken {
  return {
    id: `t-${now.getTime()}-${n}`,
    key: rule.key,
    at: now.toISOString(),
    name: cut(rule.question, 200),
    conv: cut(sessionId, 128),
    answers: [{ question: cut(rule.question, 2000), answer: cut(rule.label, 2000) }],
  };
}

const [auto, setAuto] = createStore<{ doc: AutoDoc; loaded: boolean; error: string }>({ doc: emptyDoc(), loaded: false, error: "" });
export { auto };

let loading: Promise<void> | undefined;
// Why the stored file was not loaded; while set, nothing is saved over it.
let unloaded = "";

// A store set aside is said (its sentence kept as the store's error) and
// gone at the second asking; one that cannot be read refuses both times.
export function loadAuto(): Promise<void> {
  loading ??= (async () => {
    let said = "";
    for (let asked = 0; asked < 2; asked++) {
      try {
        const text = await invoke("auto_answer_load");
        unloaded = "";
        setAuto({ doc: parseDoc(typeof text === "string" ? text : ""), loaded: true, error: said });
        return;
      } catch (error) {
        said = sentenceOf(error);
      }
    }
    unloaded = said;
    setAuto({ loaded: true, error: said });
  })();
  return loading;
}

// Changes the document and saves it whole; a refusal is kept as the store's
// error sentence (shown where the person changed it) and thrown.
export async function changeAuto(change: (d: AutoDoc) => void): Promise<void> {
  await loadAuto();
  if (unloaded) {
    const sentence = `The change was not saved, since auto-answer.json could not be loaded: ${unloaded}`;
    setAuto("error", sentence);
    throw new Error(sentence);
  }
  setAuto(produce((s) => change(s.doc)));
  try {
    await invoke("auto_answer_save", { json: JSON.stringify(auto.doc) });
    setAuto("error", "");
  } catch (error) {
    setAuto("error", sentenceOf(error));
    throw error;
  }
}

export function ruleFor(key: string): Rule | undefined {
  return auto.doc.rules.find((r) => r.key === key);
}

export function remember(rule: Rule): Promise<void> {
  return changeAuto((d) => {
    d.rules = [...d.rules.filter((r) => r.key !== rule.key), rule];
  });
}

export function forget(key: string): Promise<void> {
  return changeAuto((d) => {
    d.rules = d.rules.filter((r) => r.key !== key);
  });
}

export function noteTaken(t: Taken): Promise<void> {
  return changeAuto((d) => {
    d.taken = [...d.taken, t].slice(-50);
  });
}

export interface Waiting {
  sessionId: string;
  requestId: string;
  key: string;
  due: number; // ms since 1970
}

// Questions that will be answered by themselves unless the person answers first.
const [waiting, setWaiting] = createStore<{ list: Waiting[] }>({ list: [] });
export { waiting };

const timers = new Map<string, ReturnType<typeof setTimeout>>();
const waitKey = (sessionId: string, requestId: string) => `${sessionId}\u0000${requestId}`;

export function dueOf(sessionId: string, requestId: string): Waiting | undefined {
  return waiting.list.find((w) => w.sessionId === sessionId && w.requestId === requestId);
}

// Starts the wait of one open question that has a remembered answer.
// `take` answers it; it runs only if the question is still open then.
export function armAutoTake(
  sessionId: string,
  requestId: string,
  key: string,
  stillOpen: () => boolean,
  take: (rule: Rule) => Promise<void>,
  now = Date.now(),
): boolean {
  const rule = ruleFor(key);
  if (!auto.doc.settings.on || !rule) return false;
  const k = waitKey(sessionId, requestId);
  if (timers.has(k)) return true;
  const due = now + auto.doc.settings.minutes * 60_000;
  setWaiting("list", (l) => [...l, { sessionId, requestId, key, due }]);
  timers.set(
    k,
    setTimeout(() => {
      disarmAutoTake(sessionId, requestId);
      const current = ruleFor(key);
      if (!current || !auto.doc.settings.on || !stillOpen()) return;
      void take(current).then(
        () => noteTaken(takenOf(current, sessionId, new Date(), auto.doc.taken.length)).catch((e: unknown) => toast.error(`A remembered answer was taken, but not written down: ${sentenceOf(e)}`)),
        (e: unknown) => toast.error(`A remembered answer was not taken; the question waits for you: ${sentenceOf(e)}`),
      );
    }, due - now),
  );
  return true;
}

export function disarmAutoTake(sessionId: string, requestId: string): void {
  const k = waitKey(sessionId, requestId);
  const t = timers.get(k);
  if (t !== undefined) clearTimeout(t);
  timers.delete(k);
  setWaiting("list", (l) => l.filter((w) => !(w.sessionId === sessionId && w.requestId === requestId)));
}
