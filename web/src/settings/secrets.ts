// What the projects keep for secret requests, as a list the person forgets
// from: each name with a source kept "always for this project".
import { invoke } from "../bridge";
import type { SecretSources } from "../bridge/commands/access";

export interface KeptSecret {
  project: string;
  name: string;
  source: string; // where the value comes from, in words
}

type Sources = (project: string, name: string) => Promise<SecretSources>;

export const readSources: Sources = (project, name) => invoke("secret_sources", { project, name });
export const forgetSecret = (project: string, name: string) => invoke("secret_forget", { project, name });

export function sourceWords(grant: SecretSources["grant"]): string | null {
  if (!grant) return null;
  if (grant.source === "op") return `1Password, ${grant.reference}`;
  return `the keyring item ${grant.item}`;
}

// Every kept source of the given projects. A project's names are those it
// keeps items for, and the names asked for already (which a 1Password
// source may have without an item); a name without a kept source is left out.
// A project whose reading fails is skipped: the others still show.
export async function keptSecrets(projects: readonly string[], sources: Sources, named: readonly { project: string; name: string }[] = []): Promise<KeptSecret[]> {
  const roots = [...new Set(projects.map((p) => p.trim()).filter(Boolean))];
  const perProject = await Promise.all(
    roots.map(async (project) => {
      const items = await sources(project, "").then((s) => s.items, () => null);
      if (items === null) return [];
      const names = [...new Set([...items, ...named.filter((n) => n.project.trim() === project).map((n) => n.name)])].sort();
      const rows = await Promise.all(
        names.map((name) =>
          sources(project, name).then(
            (s) => {
              const source = sourceWords(s.grant);
              return source ? { project, name, source } : null;
            },
            () => null,
          ),
        ),
      );
      return rows.filter((r): r is KeptSecret => r !== null);
    }),
  );
  return perProject.flat();
}

// Forgets one kept source and says what happened, asking again afterwards so
// the sentence says what is true: forgetting a name that was not kept, or
// one that is still kept, is not called done.
export async function forgetKept(kept: KeptSecret, forget: (project: string, name: string) => Promise<unknown>, sources: Sources): Promise<string> {
  await forget(kept.project, kept.name);
  const after = await sources(kept.project, kept.name).then((s) => s.grant, () => undefined);
  if (after === undefined) return `${kept.name} was forgotten for ${kept.project}, but the app could not read it back.`;
  if (after) return `${kept.name} is still kept for ${kept.project}.`;
  return `${kept.name} is no longer kept for ${kept.project}.`;
}
