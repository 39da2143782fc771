// The knowledge views' data: facts grouped by their standing, and the
// relations graph as the elements the graph library draws.
export interface Fact {
  text: string;
  category: string;
  key: string | null;
  status: "verified" | "provisional" | "conflicting";
  reason: string | null;
  source: string;
  source_kind: string;
  updated: string;
  auto: boolean;
  anchors?: string[];
  [member: string]: unknown;
}

export interface GraphDoc {
  ok: boolean;
  reason?: string | null;
  root?: string;
  nodes: { id: string; label: string; kind?: string; [m: string]: unknown }[];
  edges: { from: string; to: string; rel: string }[];
  truncated?: boolean;
  missing?: boolean;
}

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
