// Opening the editor's tabs from any view: a file (at a line) and the files
// and search of a folder, each by its kind and key; the editor shows them.
import { openTab } from "./workbench";

export function openFileTab(cwd: string, path: string, host?: string, line?: number): void {
  const name = path.split("/").pop() ?? path;
  openTab({ key: `file:${host ?? ""}:${cwd}:${path}`, kind: "file", title: name, data: { cwd, path, ...(host ? { host } : {}), ...(line ? { line } : {}) } });
}

export function openFiles(cwd: string, host?: string): void {
  const name = cwd.split("/").filter(Boolean).pop() ?? cwd;
  openTab({ key: `files:${host ?? ""}:${cwd}`, kind: "files", title: `Files: ${name}`, data: { cwd, ...(host ? { host } : {}) } });
}
