// The model names the catalogue offers, for the model field's suggestions:
// the ids of its "models" list, when the companion offers one.
import type { ModelsCatalog } from "../bridge/commands/agents";

export function modelNames(state: ModelsCatalog | null | undefined): string[] {
  const models = state?.document?.models;
  if (!Array.isArray(models)) return [];
  const out: string[] = [];
  for (const m of models) {
    const id = m && typeof m === "object" ? (m as Record<string, unknown>).id : undefined;
    if (typeof id === "string" && id && !out.includes(id)) out.push(id);
  }
  return out;
}
