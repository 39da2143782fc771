// Knowledge, docs and memory views: the commands of this part of the native side.
// Arguments are typed as the native handler reads them; a row left `Args`
// reads them elsewhere. Answers are typed where a view reads them.
import { commandNames, type Args, type Cmd, type NoArgs } from "../types";

export interface KnowledgeCommands {
  doc_file: Cmd<{ cwd: string; path: string; host?: string }, unknown>;
  knowledge_anchor_file: Cmd<{ cwd: string; path: string; host?: string }, unknown>;
  knowledge_related: Cmd<{ cwd: string; id: string; depth?: number; force?: boolean; host?: string }, unknown>;
  project_doc: Cmd<{ cwd: string; id: string; force?: boolean; host?: string }, unknown>;
  project_docs: Cmd<{ cwd: string; force?: boolean; query?: string; limit?: number; host?: string }, unknown>;
  project_knowledge: Cmd<{ cwd: string; force?: boolean; query?: string; limit?: number; host?: string }, unknown>;
  queen_memory: Cmd<{ force?: boolean; host?: string; cwd?: string; handoff?: string }, unknown>;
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
