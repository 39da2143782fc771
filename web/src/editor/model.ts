// A file open in the editor, as plain data, and what a save's answer does
// to it. The version token it was loaded with guards every save: a file that
// changed underneath is never written over; the person sees both and chooses.
import type { CodeFile, SaveAnswer } from "../bridge/commands/code";

export interface OpenFile {
  key: string;
  cwd: string;
  host?: string;
  path: string;
  abs: string;
  base: string; // version token of what the editor loaded, "absent" for a new file
  saved: string; // the text as last loaded or saved
  readonly: boolean;
  state: "clean" | "dirty" | "saving" | "conflict" | "unconfirmed";
  note?: string; // the last save's note or error, as a sentence
  theirs?: { text: string; hash: string }; // the file on disk when a save met a conflict
}

export const fileKey = (cwd: string, path: string, host?: string) => `${host ?? ""}\u0000${cwd}\u0000${path}`;

export function fromRead(cwd: string, host: string | undefined, f: CodeFile): OpenFile {
  return { key: fileKey(cwd, f.path, host), cwd, ...(host ? { host } : {}), path: f.path, abs: f.abs, base: f.hash, saved: f.text, readonly: f.readonly, state: "clean" };
}

// The file after a save of `text` answered `answer`.
export function afterSave(file: OpenFile, text: string, answer: SaveAnswer): OpenFile {
  if (answer.ok) return { ...file, base: answer.hash, saved: text, state: "clean", note: undefined, theirs: undefined };
  if ("conflict" in answer) return { ...file, state: "conflict", note: answer.note ?? "The file changed on disk since you opened it; nothing was saved." };
  return { ...file, state: "unconfirmed", note: answer.note, base: answer.hash };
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
}

export const differs = (held: Held | undefined, saved: string) => held !== undefined && (held.length !== saved.length || held.text() !== saved);

export function unsavedCount(files: readonly OpenFile[], current: (key: string) => Held | undefined): number {
  return files.filter((f) => f.state !== "clean" || differs(current(f.key), f.saved)).length;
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
