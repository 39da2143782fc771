// Knowledge, docs and memory views: the commands of this part of the native side.
// Argument and answer types start loose (`Args`, `unknown`); the view that
// uses a command narrows its row here.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface KnowledgeCommands {
  doc_file: Cmd<Args, unknown>;
  knowledge_anchor_file: Cmd<Args, unknown>;
  knowledge_related: Cmd<Args, unknown>;
  project_doc: Cmd<Args, unknown>;
  project_docs: Cmd<Args, unknown>;
  project_knowledge: Cmd<Args, unknown>;
  queen_memory: Cmd<Args, unknown>;
  queen_memory_forget: Cmd<Args, unknown>;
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
