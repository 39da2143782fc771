// The knowledge views' data: facts grouped by their standing, and the
// relations graph as the elements the graph library draws.
import type { AnchorFile, DocSection, KnowledgeFact, RelationsGraph } from "../bridge/commands/knowledge";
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
export function anchorPreview(answer: AnchorFile, asked: string): { path: string; text?: string; reason?: string } {
  if (answer.ok) return { path: answer.path, text: answer.content };
  return { path: answer.path ?? asked, reason: answer.reason };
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
