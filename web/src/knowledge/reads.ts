// What the knowledge view reads of a project (facts, their relations and
// anchors, docs and their files, the Orchestrator's memory) and the memory
// it forgets, Corvex's read tools and the facts written through the
// companion. A read the native side refuses rejects, and the pane shows
// its sentence; a preview or a forget settles with what it shows.
import { invoke, sentenceOf } from "../bridge";
import type { FileView } from "../bridge/commands/knowledge";
import { toast } from "../state/toasts";

export type At = { cwd: string; host?: string };
const where = (at: At) => ({ cwd: at.cwd, ...(at.host ? { host: at.host } : {}) });

export const readCaps = () => invoke("intel_caps").catch(() => undefined);
export const readFacts = (at: At, query: string, force: boolean) => invoke("project_knowledge", { ...where(at), ...(query ? { query } : {}), force });
// A file with the desktop's own program (the anchor preview's "Open it instead").
export const openOnDesktop = (at: At, path: string) => invoke("media_open", { ...where(at), path, reveal: false });
export const readRelated = (at: At, id: string) => invoke("knowledge_related", { ...at, id, depth: 2 });
export const readAnchor = (at: At, path: string) => invoke("knowledge_anchor_file", { ...at, path });
export const readDocs = (at: At, query: string) => invoke("project_docs", { ...where(at), ...(query ? { query } : {}) });
export const readDoc = (at: At, id: string) => invoke("project_doc", { ...at, id });
export const readDocFile = (at: At, path: string): Promise<FileView | { failed: string }> => invoke("doc_file", { ...at, path }).catch((e: unknown) => ({ failed: sentenceOf(e) }));
export const readMemory = (at: At) => invoke("queen_memory", where(at));

// Said as a toast; true once forgotten, so the list is read again.
export async function forgetMemory(category: string, key: string): Promise<boolean> {
  try {
    const said = await invoke("queen_memory_forget", { category, key });
    toast.done(said || "Forgotten.");
    return true;
  } catch (error) {
    toast.error(error);
    return false;
  }
}

// Asking Corvex one of its read tools about the project.
export const readIntel = (at: At, tool: string, args: unknown) => invoke("intel_read", { cwd: at.cwd, tool, args });

// A fact remembered, edited, related or removed through the companion.
export const writeKnowledge = (at: At, verb: string, args: Record<string, unknown>) => invoke("intel_knowledge", { cwd: at.cwd, verb, args });
