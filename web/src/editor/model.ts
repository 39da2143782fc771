// A file open in the editor, as plain data, and what a save's answer does
// to it. The version token it was loaded with guards every save: a file that
// changed underneath is never written over; the person sees both and chooses.
import detectIndent from "detect-indent";
import type { CodeFile, SaveAnswer } from "../bridge/commands/code";

// Why a file opened without its text; the panel says it instead of an editor.
export interface Withheld {
  kind: "too_large" | "binary" | "not_utf8" | "refused" | "none";
  sentence: string;
  note?: string; // the companion's own words, when it refused
}

// What the editor last knew of the file on disk; a stat unlike it means the
// file changed (or went) behind the tab.
export interface OnDisk {
  exists: boolean;
  mtime_ms?: number;
  size?: number;
}

export interface OpenFile {
  key: string;
  cwd: string;
  host?: string;
  path: string;
  abs: string;
  base: string; // version token of what the editor loaded, "absent" for a new file, "" when there is none
  saved: string; // the text as last loaded or saved
  readonly: boolean;
  readonlyWhy?: string;
  withheld?: Withheld;
  disk?: OnDisk; // unknown after a save that was not confirmed
  stale?: "changed" | "gone";
  state: "clean" | "dirty" | "saving" | "conflict" | "unconfirmed";
  note?: string; // the last save's note or error, as a sentence
  theirs?: { text: string; hash: string }; // the file on disk when a save met a conflict
}

export const fileKey = (cwd: string, path: string, host?: string) => `${host ?? ""}\u0000${cwd}\u0000${path}`;

const mib = (bytes: number) => (bytes / (1024 * 1024)).toFixed(1);

export function withheldOf(f: CodeFile): Withheld | undefined {
  if (typeof f.text === "string") return undefined;
  if (f.too_large)
    return { kind: "too_large", sentence: typeof f.size === "number" ? `This file is ${mib(f.size)} MiB; the editor opens files of up to 5 MiB.` : "This file is larger than the 5 MiB the editor opens." };
  if (f.binary) return { kind: "binary", sentence: "This file holds binary data, which the editor does not show." };
  if (f.not_utf8) return { kind: "not_utf8", sentence: "This file is not UTF-8 text, which the editor does not show." };
  if (f.refused) return { kind: "refused", sentence: "Corvex does not show this file, so the editor does not either.", ...(f.note ? { note: f.note } : {}) };
  return { kind: "none", sentence: "The file was read without its text, so the editor does not show it." };
}

export function fromRead(cwd: string, host: string | undefined, f: CodeFile): OpenFile {
  const head = { key: fileKey(cwd, f.path, host), cwd, ...(host ? { host } : {}), path: f.path, abs: f.abs ?? f.path, state: "clean" as const };
  const disk: OnDisk | undefined = typeof f.mtime_ms === "number" ? { exists: true, mtime_ms: f.mtime_ms, ...(typeof f.size === "number" ? { size: f.size } : {}) } : undefined;
  const withheld = withheldOf(f);
  if (withheld) return { ...head, base: "", saved: "", readonly: true, withheld, ...(disk ? { disk } : {}) };
  // Without a version token a save could not be checked against the disk: such a text is only shown.
  const base = f.hash ?? "";
  const readonly = f.readonly === true || !base;
  const readonlyWhy = f.note ?? (readonly ? "This text has no version to save against, so it opens read-only." : undefined);
  return { ...head, base, saved: f.text ?? "", readonly, ...(readonly && readonlyWhy ? { readonlyWhy } : {}), ...(disk ? { disk } : {}) };
}

// Whether a stat of the file says it changed behind the editor.
export function staleOf(file: OpenFile, stat: { exists: boolean; mtime_ms?: number; size?: number }): "changed" | "gone" | undefined {
  const known = file.disk;
  if (!known) return undefined;
  if (!stat.exists) return known.exists ? "gone" : undefined;
  if (!known.exists) return "changed";
  return stat.mtime_ms !== known.mtime_ms || stat.size !== known.size ? "changed" : undefined;
}

// The indent unit of a text: what its lines use, else the language's habit.
const CONVENTION: Record<string, string> = { py: "    ", pyi: "    ", rs: "    ", go: "\t", java: "    ", kt: "    ", c: "    ", h: "    ", cc: "    ", cpp: "    ", hpp: "    ", cs: "    ", php: "    ", swift: "    ", mk: "\t" };

export function indentOf(text: string, path: string): string {
  // The head of the file tells as well as the whole and costs nothing on a large one.
  const found = detectIndent(text.slice(0, 65_536)).indent;
  if (found) return found;
  const name = path.split("/").pop() ?? path;
  if (/^(GNU)?makefile$/i.test(name)) return "\t";
  const ext = name.includes(".") ? name.slice(name.lastIndexOf(".") + 1).toLowerCase() : "";
  return CONVENTION[ext] ?? "  ";
}

// The file after a save of `text` answered `answer`.
export function afterSave(file: OpenFile, text: string, answer: SaveAnswer): OpenFile {
  if (answer.ok) return { ...file, base: answer.hash, saved: text, state: "clean", note: undefined, theirs: undefined, stale: undefined, disk: { exists: true, mtime_ms: answer.mtime_ms, size: answer.size } };
  if ("conflict" in answer) return { ...file, state: "conflict", note: answer.note ?? "The file changed on disk since you opened it; nothing was saved." };
  return { ...file, state: "unconfirmed", note: answer.note, base: answer.hash, disk: undefined };
}

// Choosing in a conflict: keep mine writes my text over theirs (their token
// becomes the base, so the save is deliberate); take theirs drops my edits.
export function resolve(file: OpenFile, choice: "mine" | "theirs"): { file: OpenFile; text: string } {
  const theirs = file.theirs;
  if (!theirs) return { file, text: file.saved };
  if (choice === "theirs") return { file: { ...file, base: theirs.hash, saved: theirs.text, state: "clean", theirs: undefined, note: undefined }, text: theirs.text };
  return { file: { ...file, base: theirs.hash, state: "dirty", theirs: undefined, note: undefined }, text: "" };
}

// The text an editor holds now, read only when it has to be: its length
// tells most edits apart from the saved text without building a 5 MB string.
export interface Held {
  length: number;
  text(): string;
  // Whether it is `saved`, when the holder can tell without reading itself whole.
  same?(saved: string): boolean;
}

export const differs = (held: Held | undefined, saved: string) =>
  held !== undefined && (held.length !== saved.length || (held.same ? !held.same(saved) : held.text() !== saved));

export function unsavedCount(files: readonly OpenFile[], current: (key: string) => Held | undefined): number {
  // A file shown as a panel holds no text of the person's, whatever editor it had before.
  return files.filter((f) => !f.withheld && (f.state !== "clean" || differs(current(f.key), f.saved))).length;
}

// A project's file list (paths with "/") as a tree, folders first.
export interface TreeNode {
  name: string;
  path: string;
  dir: boolean;
  children: TreeNode[];
}

export function treeOf(paths: readonly string[]): TreeNode {
  const root: TreeNode = { name: "", path: "", dir: true, children: [] };
  const folders = new Map<string, TreeNode>([["", root]]);
  for (const p of paths) {
    const parts = p.split("/");
    let parent = root;
    for (let i = 0; i < parts.length; i++) {
      const path = parts.slice(0, i + 1).join("/");
      const last = i === parts.length - 1;
      if (last) parent.children.push({ name: parts[i]!, path, dir: false, children: [] });
      else {
        let folder = folders.get(path);
        if (!folder) {
          folder = { name: parts[i]!, path, dir: true, children: [] };
          folders.set(path, folder);
          parent.children.push(folder);
        }
        parent = folder;
      }
    }
  }
  const sort = (n: TreeNode) => {
    n.children.sort((a, b) => (a.dir === b.dir ? a.name.localeCompare(b.name) : a.dir ? -1 : 1));
    n.children.forEach(sort);
  };
  sort(root);
  return root;
}

// The rows a tree shows with the given folders open, depth-first.
export function visibleRows(root: TreeNode, open: ReadonlySet<string>): { node: TreeNode; depth: number }[] {
  const out: { node: TreeNode; depth: number }[] = [];
  const walk = (n: TreeNode, depth: number) => {
    for (const c of n.children) {
      out.push({ node: c, depth });
      if (c.dir && open.has(c.path)) walk(c, depth + 1);
    }
  };
  walk(root, 0);
  return out;
}

// The companion's notes beside a search's results, without its own count
// line: the view says how many results there are already.
export function searchNotes(notes: readonly string[]): string[] {
  return notes.filter((n) => !/^\(?\d+ (matches|match|results?|symbols?) in \d+ files?\)?$/i.test(n.trim()) && !/^found \d+ symbols?$/i.test(n.trim()));
}

// Whether any open file belongs to this folder at this place: its language
// servers are needed while one does.
export function folderInUse(open: readonly { cwd: string; host?: string }[], cwd: string, host?: string): boolean {
  return open.some((f) => f.cwd === cwd && (f.host ?? "") === (host ?? ""));
}

// One level of a folder as the gateway lists it, for the folder browser.
export interface DirRow {
  name: string;
  path: string; // relative to the project
  dir: boolean;
  listed: boolean; // the git tree shows it too
}

export const joinPath = (dir: string, name: string) => (dir ? `${dir.replace(/\/+$/, "")}/${name}` : name);

// The folders above `dir`, from the project itself down to `dir`.
export function crumbs(dir: string): { name: string; path: string }[] {
  const parts = dir.split("/").filter(Boolean);
  return [{ name: "project", path: "" }, ...parts.map((name, i) => ({ name, path: parts.slice(0, i + 1).join("/") }))];
}

// Every path the git tree shows, with the folders that hold them.
export function treePaths(files: readonly string[]): Set<string> {
  const out = new Set<string>();
  for (const f of files) {
    const parts = f.split("/");
    for (let i = 1; i <= parts.length; i++) out.add(parts.slice(0, i).join("/"));
  }
  return out;
}

// The folder's entries: folders first, then by name; each marked with
// whether the git tree lists it (ignored and untracked files are not).
export function dirRows(dir: string, entries: readonly { name: string; dir?: boolean }[], tree: ReadonlySet<string>): DirRow[] {
  return entries
    .filter((e) => typeof e.name === "string" && e.name && e.name !== "." && e.name !== "..")
    .map((e) => ({ name: e.name, path: joinPath(dir, e.name), dir: e.dir === true, listed: tree.has(joinPath(dir, e.name)) }))
    .sort((a, b) => Number(b.dir) - Number(a.dir) || a.name.localeCompare(b.name));
}
