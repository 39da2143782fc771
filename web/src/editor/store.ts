// The files open in the editor, their saves and conflicts, and the count of
// unsaved files that holds a quit (`code_unsaved`).
import { createEffect, createRoot, on } from "solid-js";
import { createStore, produce } from "solid-js/store";
import { invoke, sentenceOf } from "../bridge";
import { agentState, holdAgentState } from "../state/agentEvents";
import { activeTab } from "../state/workbench";
import { toast } from "../state/toasts";
import { noteOutsideChanges } from "../state/outsideChanges";
import { type Held, afterSave, differs, folderInUse, fromRead, resolve, staleOf, unsavedCount, type OpenFile } from "./model";
import { stopServers } from "./servers";

const [files, setFiles] = createStore<Record<string, OpenFile>>({});
export { files };

// The text each open editor holds now (kept outside the store: it changes on every key),
// and how to put a text read afresh into it.
const texts = new Map<string, Held>();
const replacers = new Map<string, (text: string) => void>();
let lastCount = -1;

function report(): void {
  const n = unsavedCount(Object.values(files), (k) => texts.get(k));
  if (n === lastCount) return;
  lastCount = n;
  invoke("code_unsaved", { n }).catch(() => {});
}

export function unsaved(): OpenFile[] {
  return Object.values(files).filter((f) => !f.withheld && (f.state !== "clean" || differs(texts.get(f.key), f.saved)));
}

const readArgs = (f: { cwd: string; path: string; host?: string }) => ({ cwd: f.cwd, path: f.path, ...(f.host ? { host: f.host } : {}) });

export async function openFile(cwd: string, path: string, host?: string): Promise<OpenFile> {
  const f = await invoke("code_read", { cwd, path, ...(host ? { host } : {}) });
  const open = fromRead(cwd, host, f);
  if (!files[open.key]) setFiles(open.key, open);
  stopChecks ??= startStaleChecks();
  return files[open.key]!;
}

export function attachText(key: string, held: Held, replace?: (text: string) => void): () => void {
  texts.set(key, held);
  if (replace) replacers.set(key, replace);
  return () => {
    if (texts.get(key) === held) {
      texts.delete(key);
      replacers.delete(key);
    }
    report();
  };
}

const hasEdits = (f: OpenFile) => f.state !== "clean" || differs(texts.get(f.key), f.saved);

// Reads the file again and shows it as it is on disk now; the editor's own
// text is dropped. A refusal stays on the banner, the file as it was.
export async function reload(key: string, unasked = false): Promise<void> {
  const f = files[key];
  if (!f) return;
  try {
    const next = fromRead(f.cwd, f.host, await invoke("code_read", readArgs(f)));
    if (!files[key]) return;
    // Typed into while the file was read: the person chooses after all.
    if (unasked && hasEdits(files[key]!)) return void setFiles(key, "stale", "changed");
    setFiles(key, { ...next, key, stale: undefined, note: undefined, theirs: undefined });
    if (!next.withheld) replacers.get(key)?.(next.saved);
  } catch (error) {
    if (files[key]) setFiles(key, "note", sentenceOf(error));
  }
  report();
}

// The person keeps the text they have: the banner goes, and the old version
// token stays, so a save still meets the change and shows both. A file that
// is gone is saved anew.
export function keepMine(key: string, seen: { exists: boolean; mtime_ms?: number; size?: number }): void {
  const f = files[key];
  if (!f) return;
  setFiles(key, produce((x) => {
    x.disk = { ...seen };
    if (x.stale === "gone") {
      x.base = "absent";
      x.state = "dirty";
    }
    x.stale = undefined;
  }));
  report();
}

// What the last stat of each file said, for "Keep my edits".
const lastStat = new Map<string, { exists: boolean; mtime_ms?: number; size?: number }>();
export const statOf = (key: string) => lastStat.get(key);

// Asks the disk about every open file (or those of one folder) at most 200
// at a call: one that changed with no edits here is read again; one with
// edits, or one that is gone, gets its banner.
let running: Promise<void> | undefined;
let again = false;
export function checkOpenFiles(): Promise<void> {
  if (running) {
    again = true;
    return running;
  }
  running = (async () => {
    do {
      again = false;
      await checkOnce();
    } while (again);
  })().finally(() => (running = undefined));
  return running;
}

async function checkOnce(): Promise<void> {
  const groups = new Map<string, OpenFile[]>();
  for (const f of Object.values(files)) {
    if (f.state === "saving" || f.state === "conflict") continue;
    const g = `${f.host ?? ""}\u0000${f.cwd}`;
    groups.set(g, [...(groups.get(g) ?? []), f]);
  }
  const work: Promise<void>[] = [];
  for (const group of groups.values()) {
    for (let i = 0; i < group.length; i += 200) {
      const part = group.slice(i, i + 200);
      const { cwd, host } = part[0]!;
      work.push(
        invoke("code_stat", { cwd, paths: part.map((f) => f.path), ...(host ? { host } : {}) }).then(
          (stats) => {
            const byPath = new Map(stats.map((s) => [s.path, s]));
            return Promise.all(part.map((f) => (byPath.has(f.path) ? noticed(f.key, byPath.get(f.path)!) : undefined))).then(() => undefined);
          },
          // A folder that cannot be asked now (a host reconnecting, a folder moved) is asked again at the next occasion.
          (error: unknown) => {
            for (const f of part) if (files[f.key]) setFiles(f.key, "note", `Whether this file changed on disk is not known: ${sentenceOf(error)}`);
          },
        ),
      );
    }
  }
  await Promise.all(work);
}

async function noticed(key: string, stat: { exists: boolean; mtime_ms?: number; size?: number }): Promise<void> {
  const f = files[key];
  if (!f) return;
  lastStat.set(key, stat);
  if (f.note?.startsWith("Whether this file changed on disk is not known")) setFiles(key, "note", undefined);
  // After a save that was not confirmed the disk is whatever it is now.
  if (!f.disk) return void setFiles(key, "disk", { ...stat });
  const stale = staleOf(f, stat);
  if (!stale) return;
  if (stale === "changed" && !hasEdits(f) && f.stale === undefined) return reload(key, true);
  if (f.stale !== stale) setFiles(key, "stale", stale);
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
  // No version token, no save: a write without one could go over anything.
  if (!f || text === undefined || f.readonly || f.withheld || !f.base) return f;
  setFiles(key, "state", "saving");
  try {
    const answer = await invoke("code_write", { cwd: f.cwd, path: f.path, text, base: f.base, ...(f.host ? { host: f.host } : {}) });
    let next = afterSave({ ...files[key]! }, text, answer);
    // What was written shows at once in the views of the folder's state
    // (Source Control beside the editor).
    if (next.state !== "conflict") noteOutsideChanges();
    if (next.state === "conflict") {
      try {
        const disk = fromRead(f.cwd, f.host, await invoke("code_read", readArgs(f)));
        if (disk.withheld) next = { ...next, theirs: { text: "", hash: disk.base || "absent" }, note: `${next.note ?? ""} ${disk.withheld.sentence}`.trim() };
        else next = { ...next, theirs: { text: disk.saved, hash: disk.base }, ...(disk.disk ? { disk: disk.disk } : {}), stale: undefined };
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
  const closed = files[key];
  texts.delete(key);
  replacers.delete(key);
  lastStat.delete(key);
  setFiles(produce((all) => void delete all[key]));
  if (Object.keys(files).length === 0) {
    stopChecks?.();
    stopChecks = undefined;
  }
  report();
  if (closed && !folderInUse(Object.values(files), closed.cwd, closed.host))
    stopServers({ cwd: closed.cwd, host: closed.host }).catch((error: unknown) => toast.error(error));
}

// The disk is asked when the person may have changed files elsewhere: the
// window or a file's tab comes back, or an agent's turn ends; only while a
// file is open.
let stopChecks: (() => void) | undefined;
function startStaleChecks(): () => void {
  const check = () => void checkOpenFiles();
  window.addEventListener("focus", check);
  const release = holdAgentState();
  const dispose = createRoot((dispose) => {
    createEffect(on(() => (activeTab()?.kind === "file" ? activeTab()!.key : null), (key) => key && check(), { defer: true }));
    // An agent's turn ended since the last look: its work may have changed files.
    createEffect(on(() => agentState.turnsEnded, check, { defer: true }));
    return dispose;
  });
  return () => {
    window.removeEventListener("focus", check);
    release();
    dispose();
  };
}

// A project's tree and one of its folders, as the gateway lists them.
export const readTree = (cwd: string, host?: string) => invoke("code_tree", { cwd, ...(host ? { host } : {}) });
export const readFolder = (cwd: string, dir: string, host?: string) => invoke("code_dir", { cwd, dir, ...(host ? { host } : {}) });

export interface SearchAsk {
  cwd: string;
  mode: "text" | "symbol" | "semantic";
  query: string;
  regex: boolean;
  matchCase: boolean;
  word: boolean;
  include: string;
  seq: number;
}
// The file pattern goes only when it has words in it.
export const runSearch = (a: SearchAsk) =>
  invoke("search_run", { cwd: a.cwd, mode: a.mode, query: a.query, opts: { regex: a.regex, case: a.matchCase, word: a.word, ...(a.include.trim() ? { include: a.include.trim() } : {}) }, seq: a.seq });

// The file in the desktop's own program, or shown in its folder.
export const openWithDesktop = (file: { cwd: string; abs: string; host?: string | undefined }, reveal: boolean) =>
  invoke("media_open", { cwd: file.cwd, path: file.abs, reveal, ...(file.host ? { host: file.host } : {}) });
