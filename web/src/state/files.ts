// Opening the editor's tabs from any view: a file (at a line) and the files
// and search of a folder, each by its kind and key; the editor shows them.
import { openTab } from "./workbench";

// Its tab's key.
export function openFileTab(cwd: string, path: string, host?: string, line?: number): string {
  const name = path.split("/").pop() ?? path;
  const key = `file:${host ?? ""}:${cwd}:${path}`;
  openTab({ key, kind: "file", title: name, data: { cwd, path, ...(host ? { host } : {}), ...(line ? { line } : {}) } });
  return key;
}

export function openFiles(cwd: string, host?: string): void {
  const name = cwd.split("/").filter(Boolean).pop() ?? cwd;
  openTab({ key: `files:${host ?? ""}:${cwd}`, kind: "files", title: `Files: ${name}`, data: { cwd, ...(host ? { host } : {}) } });
}
