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
