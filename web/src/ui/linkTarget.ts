// Where a link goes, worked out as `open_link` will: a web
// address as it is, anything else a path (":line:col" cut off) against the
// session's folder. A path that leaves the folder is asked about first.
import { invoke } from "../bridge";

export type LinkTarget = { kind: "web"; url: string } | { kind: "path"; path: string; inside: boolean };

// "." and ".." taken out of an absolute path, as far as the text says; links
// on disk are not followed (the page cannot see them).
function normal(path: string): string {
  const out: string[] = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") out.pop();
    else out.push(part);
  }
  return `/${out.join("/")}`;
}

export function linkTarget(href: string, cwd: string): LinkTarget {
  const text = href.trim();
  if (text.startsWith("https://") || text.startsWith("http://")) return { kind: "web", url: text };
  let cleaned = text;
  while (/:\d+$/.test(cleaned)) cleaned = cleaned.replace(/:\d+$/, "");
  // The home folder is the native side's to know: shown as written, and asked about.
  if (cleaned === "~" || cleaned.startsWith("~/")) return { kind: "path", path: cleaned, inside: false };
  const folder = cwd ? normal(cwd) : "";
  const path = cleaned.startsWith("/") ? normal(cleaned) : normal(`${folder}/${cleaned}`);
  const inside = folder !== "" && (path === folder || path.startsWith(folder === "/" ? "/" : `${folder}/`));
  return { kind: "path", path, inside };
}

export function shownTarget(t: LinkTarget): string {
  return t.kind === "web" ? t.url : t.path;
}

// Opened on the computer the session runs on.
export const openLink = (target: string, cwd: string, host: string | null | undefined) => invoke("open_link", { target, cwd, reveal: false, ...(host ? { host } : {}) });
