// Files that go with a message: pasted or dropped data is saved by the app
// (`save_attachment`) and typed paths and "@file" mentions are checked
// (`attach_check`); what the checks answer is what the agent gets.
export { checkPaths, saveFiles, type AttachedFile } from "../state/attachments";

// "@path" words of a message: project files it mentions.
export function mentions(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/(?:^|\s)@([\w./~-][\w./~-]*)/g)) {
    const p = m[1]!.replace(/[.,;:]+$/, "");
    if (p && !out.includes(p)) out.push(p);
  }
  return out;
}

export function joinPath(cwd: string, path: string): string {
  if (path.startsWith("/") || path.startsWith("~/")) return path;
  return `${cwd.replace(/\/+$/, "")}/${path.replace(/^\.\//, "")}`;
}
