// What the decisions card asks of the native side: a project's decisions
// (read, a refusal kept as its sentence) and saving a draft among them.
import { invoke, sentenceOf } from "../bridge";
import type { DecisionsAnswer } from "../bridge/commands/teamStop";
import { placeArgs, type ProjectPlace } from "./places";

export async function readDecisions(p: ProjectPlace): Promise<DecisionsAnswer | { error: string }> {
  try {
    return await invoke("decisions_read", { cwd: p.root, ...placeArgs(p) });
  } catch (e) {
    return { error: sentenceOf(e) };
  }
}

export const saveDraft = (p: ProjectPlace, id: string, text: string) => invoke("decision_draft_save", { cwd: p.root, id, text, ...placeArgs(p) });
