// The knowledge views' data: facts grouped by their standing, and the
// relations graph as the elements the graph library draws.
import type { AnchorFile, DocPageData, DocSection, DocsList, FileView, KnowledgeFact, RelationsGraph } from "../bridge/commands/knowledge";
export type Fact = KnowledgeFact;
export type GraphDoc = RelationsGraph;

export const factId = (f: Fact) => (f.key ? `${f.category}/${f.key}` : null);

export function statusWord(f: Fact): string {
  if (f.status === "verified") return "verified";
  return f.reason ? `${f.status} · ${f.reason}` : f.status;
}

// Nodes and edges for the graph library; an edge whose end is not a node is
// dropped (the library refuses it), and the root is marked.
export function graphElements(doc: GraphDoc) {
  const ids = new Set(doc.nodes.map((n) => n.id));
  return [
    ...doc.nodes.map((n) => ({ data: { id: n.id, label: n.label, kind: n.kind ?? "", root: n.id === doc.root ? 1 : 0 } })),
    ...doc.edges
      .filter((e) => ids.has(e.from) && ids.has(e.to))
      .map((e, i) => ({ data: { id: `e${i}`, source: e.from, target: e.to, label: e.rel } })),
  ];
}

// A node that names a file of the project: its path, else nothing.
export function fileOf(node: { id: string; kind?: string; path?: unknown }): string | null {
  if (typeof node.path === "string" && node.path) return node.path;
  if (node.kind === "file" && node.id.startsWith("file:")) return node.id.slice(5);
  return null;
}

// How many steps each node is from the root, edges taken either way; nodes
// it does not reach are left out.
export function depths(doc: GraphDoc): Map<string, number> {
  const out = new Map<string, number>();
  if (!doc.root) return out;
  out.set(doc.root, 0);
  let frontier = [doc.root];
  for (let d = 1; frontier.length; d++) {
    const next: string[] = [];
    for (const at of frontier)
      for (const e of doc.edges) {
        const other = e.from === at ? e.to : e.to === at ? e.from : null;
        if (other !== null && !out.has(other)) {
          out.set(other, d);
          next.push(other);
        }
      }
    frontier = next;
  }
  return out;
}

// What the root relates to, nearest first, each with how: the edge that
// reaches it from the root or from a node nearer to it.
export function relatedList(doc: GraphDoc): { id: string; label: string; rel: string; path: string | null }[] {
  const byId = new Map(doc.nodes.map((n) => [n.id, n]));
  const seen = new Set(doc.root ? [doc.root] : []);
  const out: { id: string; label: string; rel: string; path: string | null }[] = [];
  let frontier = [...seen];
  while (frontier.length) {
    const next: string[] = [];
    for (const from of frontier)
      for (const e of doc.edges) {
        const other = e.from === from ? e.to : e.to === from ? e.from : null;
        if (other === null || seen.has(other) || !byId.has(other)) continue;
        seen.add(other);
        next.push(other);
        const n = byId.get(other)!;
        out.push({ id: n.id, label: n.label, rel: e.from === from ? e.rel : `${e.rel} (from)`, path: fileOf(n) });
      }
    frontier = next;
  }
  for (const n of doc.nodes) if (!seen.has(n.id)) out.push({ id: n.id, label: n.label, rel: "related", path: fileOf(n) });
  return out;
}

// What the preview of an anchored file shows: its text, or why not.
// `open`: the file is there but has no preview (too large, not text, not
// read): the preview offers to open it with the desktop's program, as its
// reason says.
export function anchorPreview(answer: AnchorFile, asked: string): { path: string; text?: string; reason?: string; open?: true } {
  if (answer.ok) return { path: answer.path, text: answer.content };
  if (answer.path !== undefined) return { path: answer.path, reason: answer.reason, open: true };
  return { path: asked, reason: answer.reason };
}

// A doc page's sections as one markdown text, each under its own heading.
export function pageMarkdown(sections: readonly DocSection[]): string {
  return sections
    .map((s) => {
      const level = Math.min(6, Math.max(2, s.level + 1));
      const heading = s.heading.trim() ? `${"#".repeat(level)} ${s.heading.trim()}\n\n` : "";
      return `${heading}${s.text}`;
    })
    .join("\n\n");
}

// A link in a doc page that names a file of the project: its path relative to
// the project, else null (web links, app pages, mail, absolute paths and
// paths that climb out stay links).
export function projectFileOf(href: string): string | null {
  const raw = href.trim();
  if (!raw || raw.startsWith("#") || raw.startsWith("/") || raw.startsWith("\\")) return null;
  if (/^[a-z][a-z0-9+.-]*:/i.test(raw)) return null;
  let path = raw.replace(/[?#].*$/, "");
  try {
    path = decodeURIComponent(path);
  } catch {
    return null;
  }
  while (path.startsWith("./")) path = path.slice(2);
  if (!path || path.split("/").includes("..")) return null;
  return path;
}

const bytes = (n: number) => (n < 1024 ? `${n} bytes` : n < 1024 * 1024 ? `${(n / 1024).toFixed(1)} KB` : `${(n / 1024 / 1024).toFixed(1)} MB`);

export type FilePreview =
  | { path: string; text: string; size: number }
  | { path: string; image: string; size: number }
  | { path: string; sentence: string; folder?: true };

// What the preview of a file a doc page names shows, by the kind of its view.
export function docFilePreview(path: string, view: FileView): FilePreview {
  switch (view.kind) {
    case "text":
      return { path, text: view.content, size: view.size };
    case "image":
      return { path, image: `data:${view.mime};base64,${view.content}`, size: view.size };
    case "binary":
      return { path, sentence: `A binary file of ${bytes(view.size)}: there is nothing to show as text.` };
    case "too_large":
      return { path, sentence: `This file is too large to preview (${bytes(view.size)}).` };
    case "missing":
      return { path, sentence: "This file is not in the project (moved or deleted since the page was written)." };
    case "dir":
      return { path, sentence: "This is a folder of the project; open it in Files to see what it holds.", folder: true };
  }
}

export type DocsNotice = { sentence: string; update: boolean };

// What a docs answer says beside its pages: local docs never synced, or a
// Corvex too old to answer docs (with an update to offer).
export function docsNotices(answer: Pick<DocsList, "code" | "needs_update" | "local" | "local_reason">): DocsNotice[] {
  const out: DocsNotice[] = [];
  if (answer.needs_update === true) out.push({ sentence: "This Corvex is too old to read docs. Update it to see this project's pages.", update: true });
  if (answer.code === "not_synced")
    out.push({ sentence: "This project has local docs that were never synced, so the team's pages do not show them yet. Sync them with Corvex to share them.", update: false });
  if (answer.local === "needs_update") out.push({ sentence: "The Corvex on this computer is too old to read the project's local docs. Update it to read them.", update: true });
  else if (answer.local === "unavailable" && answer.local_reason) out.push({ sentence: `Local docs could not be read: ${answer.local_reason}`, update: false });
  return out;
}

export interface AnchorRow {
  path: string;
  label: string;
  state: string;
  file: string | null;
}

// A page's anchors, the page's own and its sections', each once, with the
// file or folder of the project it points at when it names one.
export function anchorRows(page: Pick<DocPageData, "anchors" | "sections">): AnchorRow[] {
  const seen = new Set<string>();
  const out: AnchorRow[] = [];
  for (const a of [...page.anchors, ...page.sections.flatMap((s) => s.anchors)]) {
    const path = typeof a.path === "string" ? a.path : "";
    const symbol = typeof a.symbol === "string" ? a.symbol : "";
    const line = typeof a.line === "number" ? a.line : null;
    const key = `${path}|${symbol}|${line}`;
    if (seen.has(key) || (!path && !symbol)) continue;
    seen.add(key);
    const kind = typeof a.kind === "string" ? a.kind : "file";
    const label = [path, symbol && (path ? `· ${symbol}` : symbol), line !== null ? `line ${line}` : ""].filter(Boolean).join(" ");
    out.push({ path, label, state: typeof a.state === "string" ? a.state : "fresh", file: (kind === "file" || kind === "dir") && path ? projectFileOf(path) : null });
  }
  return out;
}

export interface NoteRow {
  id: string;
  body: string;
  open: boolean;
  by: string;
  section: string | null;
}

// A page's notes, open ones first, each with who wrote it and when, and the
// heading of the section it belongs to.
export function noteRows(page: Pick<DocPageData, "notes" | "sections">): NoteRow[] {
  const rows: NoteRow[] = [];
  const add = (n: Record<string, unknown>, section: string | null) => {
    if (typeof n.body !== "string" || !n.body) return;
    const by = [typeof n.author === "string" ? n.author : "", typeof n.at === "string" ? n.at : ""].filter(Boolean).join(" · ");
    rows.push({ id: String(n.id ?? rows.length), body: n.body, open: n.state === "open", by, section });
  };
  for (const n of page.notes) add(n, null);
  for (const s of page.sections) for (const n of s.notes) add(n, s.heading.trim() || null);
  return rows.sort((a, b) => Number(b.open) - Number(a.open));
}

// What the memory pane says beside the records: a Corvex too old for it
// (with the update offered), records withheld (and why), a cut list.
export function memoryNotices(l: { ok: boolean; facts: unknown[]; total: number; truncated?: unknown; reason?: string; needs_update?: boolean; withheld?: true }, host?: string): DocsNotice[] {
  const out: DocsNotice[] = [];
  const where = host ? `on ${host}` : "on this computer";
  const reason = typeof l.reason === "string" ? l.reason.trim() : "";
  if (!l.ok) {
    if (l.needs_update === true) out.push({ sentence: `The Corvex ${where} is too old to show the Orchestrator's memory. Update it to see the memory here.`, update: !host });
    else out.push({ sentence: reason || "Corvex did not answer.", update: false });
    return out;
  }
  if (l.withheld === true)
    out.push({ sentence: `Not every memory is shown: Corvex held some back. ${reason || "Corvex withheld the records."}`.replace(/\s+$/, ""), update: false });
  else if (l.truncated === true || (Number.isFinite(l.total) && l.total > l.facts.length))
    out.push({ sentence: `${l.facts.length} of ${Math.max(l.total, l.facts.length)} memories are shown: Corvex sent only part of the list.`, update: false });
  return out;
}
