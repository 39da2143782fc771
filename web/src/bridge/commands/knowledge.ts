// Knowledge, docs and memory views: the commands of this part of the native side.
// The `Cmd` rows and the name list are made from src/command/commands.decl;
// the types they name are written here.
import { commandNames, type Cmd } from "../types";

// One fact of the project's knowledge as the native side cuts it.
export interface KnowledgeFact {
  text: string;
  category: string;
  key: string | null;
  status: "verified" | "provisional" | "conflicting";
  reason: string | null;
  source: string;
  source_kind: string;
  updated: string;
  auto: boolean;
}

export interface KnowledgeCounts {
  verified: number;
  provisional: number;
  conflicting: number;
}

// A read that failed says why, with no facts; a read that worked may still
// say why it found none.
export interface ProjectKnowledge {
  ok: boolean;
  reason: string | null;
  facts: KnowledgeFact[];
  project_root?: string | null;
  total?: number;
  counts?: KnowledgeCounts;
  vaults?: string[];
  auto_captured?: number;
  matched?: number; // facts matching the query before the limit
}

// One node of the graph around a knowledge entry: its kind, its label, and
// what the companion said of it, each member only when it said so.
export interface GraphNode {
  id: string;
  label: string;
  kind: string; // "doc", "symbol", "fact", "file", "task" or the companion's own word
  path?: string;
  symbol?: string;
  page?: string;
  number?: number;
  category?: string;
  type?: string;
  status?: string;
  state?: string;
  review?: string;
  title?: string;
  hop?: number;
}

export interface RelationsGraph {
  ok: boolean;
  reason?: string | null;
  contract?: string | null;
  root?: string;
  depth?: number | null;
  nodes: GraphNode[];
  edges: { from: string; to: string; rel: string }[];
  truncated?: boolean;
  missing?: boolean;
}

// A file an anchor names, for its preview: its text, or why there is none.
export type AnchorFile =
  | { ok: true; path: string; content: string }
  | { ok: false; path: string; reason: string }
  | { ok: false; reason: string; missing?: true; path?: undefined };

export interface DocSection {
  id: string;
  heading: string;
  level: number;
  text: string; // markdown
  anchors: Record<string, unknown>[];
  notes: Record<string, unknown>[];
}

export interface DocPageData {
  id: string;
  title: string;
  status: "draft" | "canonical" | "retired";
  kind: string | null;
  updated: string | null;
  anchor_state: string;
  anchors: Record<string, unknown>[];
  notes: Record<string, unknown>[];
  sections: DocSection[];
  to_verify: number;
  gone: number;
  open_notes: number;
  truncated?: true;
}

export interface DocSummary {
  id: string;
  title: string | null;
  status: string | null;
  kind: string | null;
  updated: string | null;
  summary: string | null;
  anchor_state: string | null;
  sections: number;
  anchors: number;
  to_verify: number;
  gone: number;
  open_notes: number;
}

interface DocsState {
  ok: boolean;
  contract?: string | null;
  source?: string | null;
  vault?: string | null;
  reason?: string | null;
  code?: string;
  linked?: boolean | string | null;
  needs_update?: boolean;
  local?: "needs_update" | "unavailable";
  local_reason?: string;
}

export interface DocsList extends DocsState {
  pages: DocSummary[];
  total?: number;
  matched?: number;
}

export interface DocPageAnswer extends DocsState {
  page?: DocPageData;
}

// A file shown as it is: text, an image as base64, or why it is not.
export interface FileView {
  kind: "text" | "image" | "binary" | "too_large" | "missing" | "dir";
  mime: string;
  content: string;
  size: number;
}

// A fact the Orchestrator keeps, as the companion wrote it. Open: the native
// side passes the companion's facts on unread; these are the members the page reads.
export interface MemoryFact {
  category?: string;
  key?: string;
  kind?: unknown;
  text?: unknown;
  statement?: unknown;
  value?: unknown;
  [member: string]: unknown;
}

export interface MemoryList {
  ok: boolean;
  facts: MemoryFact[];
  total: number;
  truncated?: boolean;
  reason?: string;
  needs_update?: boolean;
  withheld?: true;
}

// Made by src/command/gen_commands.py from src/command/commands.decl: edit that file.
export interface KnowledgeCommands {
  doc_file: Cmd<{ cwd: string; path: string; host?: string }, FileView>;
  knowledge_anchor_file: Cmd<{ cwd: string; path: string; host?: string }, AnchorFile>;
  knowledge_related: Cmd<{ cwd: string; id: string; depth?: number; force?: boolean; host?: string }, RelationsGraph>;
  project_doc: Cmd<{ cwd: string; id: string; force?: boolean; host?: string }, DocPageAnswer>;
  project_docs: Cmd<{ cwd: string; force?: boolean; query?: string; limit?: number; host?: string }, DocsList>;
  project_knowledge: Cmd<{ cwd: string; force?: boolean; query?: string; limit?: number; host?: string }, ProjectKnowledge>;
  queen_memory: Cmd<{ force?: boolean; host?: string; cwd?: string; handoff?: string }, MemoryList>;
  queen_memory_forget: Cmd<{ category: string; key: string }, string>;
}

export const knowledge = commandNames<KnowledgeCommands>({
  doc_file: 1,
  knowledge_anchor_file: 1,
  knowledge_related: 1,
  project_doc: 1,
  project_docs: 1,
  project_knowledge: 1,
  queen_memory: 1,
  queen_memory_forget: 1,
});
// End of the rows made from src/command/commands.decl.
