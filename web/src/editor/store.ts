// The files open in the editor, their saves and conflicts, and the count of
// unsaved files that holds a quit (`code_unsaved`).
import { createStore, produce } from "solid-js/store";
import { invoke, sentenceOf } from "../bridge";
import { type Held, afterSave, differs, fromRead, resolve, unsavedCount, type OpenFile } from "./model";

const [files, setFiles] = createStore<Record<string, OpenFile>>({});
export { files };

// The text each open editor holds now (kept outside the store: it changes on every key).
const texts = new Map<string, Held>();
let lastCount = -1;

function report(): void {
  const n = unsavedCount(Object.values(files), (k) => texts.get(k));
  if (n === lastCount) return;
  lastCount = n;
  invoke("code_unsaved", { n }).catch(() => {});
}

export function unsaved(): OpenFile[] {
  return Object.values(files).filter((f) => f.state !== "clean" || differs(texts.get(f.key), f.saved));
}

export async function openFile(cwd: string, path: string, host?: string): Promise<OpenFile> {
  const f = await invoke("code_read", { cwd, path, ...(host ? { host } : {}) });
  const open = fromRead(cwd, host, f);
  if (!files[open.key]) setFiles(open.key, open);
  return files[open.key]!;
}

export function attachText(key: string, held: Held): () => void {
  texts.set(key, held);
  return () => {
    if (texts.get(key) === held) texts.delete(key);
    report();
  };
}

// Called by the editor on changes (throttled by the caller).
export function edited(key: string): void {
  const f = files[key];
  if (!f || f.state === "saving" || f.state === "conflict") return report();
  const same = !differs(texts.get(key), f.saved);
  setFiles(key, "state", same && f.state !== "unconfirmed" ? "clean" : same ? f.state : "dirty");
  report();
}

// Saves the editor's text. A conflict reads the file on disk so the person
// can compare; nothing is written over it.
export async function save(key: string): Promise<OpenFile | undefined> {
  const f = files[key];
  const text = texts.get(key)?.text();
  if (!f || text === undefined || f.readonly) return f;
  setFiles(key, "state", "saving");
  try {
    const answer = await invoke("code_write", { cwd: f.cwd, path: f.path, text, base: f.base, ...(f.host ? { host: f.host } : {}) });
    let next = afterSave({ ...files[key]! }, text, answer);
    if (next.state === "conflict") {
      try {
        const disk = await invoke("code_read", { cwd: f.cwd, path: f.path, ...(f.host ? { host: f.host } : {}) });
        next = { ...next, theirs: { text: disk.text, hash: disk.hash } };
      } catch (error) {
        next = { ...next, theirs: { text: "", hash: "absent" }, note: `${next.note ?? ""} ${sentenceOf(error)}`.trim() };
      }
    }
    setFiles(key, next);
  } catch (error) {
    setFiles(key, produce((x) => { x.state = "dirty"; x.note = sentenceOf(error); }));
  }
  report();
  return files[key];
}

// The person's choice in a conflict; answers the text the editor should hold.
export function choose(key: string, choice: "mine" | "theirs"): string | undefined {
  const f = files[key];
  if (!f) return undefined;
  const mine = texts.get(key)?.text() ?? f.saved;
  const r = resolve({ ...f }, choice);
  setFiles(key, r.file);
  report();
  return choice === "theirs" ? r.text : mine;
}

export function closeFile(key: string): void {
  texts.delete(key);
  setFiles(produce((all) => void delete all[key]));
  report();
}
