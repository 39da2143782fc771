// The git commands the source control view runs, and what one comes to:
// the command's own text (or the view's words for it), its refusal's
// sentence, or, for a push, the other upstream the branch follows.
import { invoke, sentenceOf } from "../bridge";
import { type GitFile, discardArgs, upstreamDiffers } from "./model";

export const readOverview = (cwd: string) => invoke("git_overview", { cwd });
export const readFile = (cwd: string, path: string, staged: boolean, orig?: string) => invoke("git_file", { cwd, path, staged, ...(orig ? { orig } : {}) });
export const push = (cwd: string) => invoke("git_push", { cwd });
export const publish = (cwd: string, remote: string) => invoke("git_push", { cwd, setUpstream: true, remote });
export const discard = (cwd: string, files: readonly GitFile[]) => invoke("git_discard", { cwd, ...discardArgs(files), confirm: "discard" });
export const commit = (cwd: string, message: string, amend: boolean) => invoke("git_commit", { cwd, message, amend });
export const stage = (cwd: string, paths: string[]) => invoke("git_stage", { cwd, paths });
export const unstage = (cwd: string, paths: string[]) => invoke("git_unstage", { cwd, paths });
export const fetch = (cwd: string) => invoke("git_fetch", { cwd });
export const pull = (cwd: string) => invoke("git_pull", { cwd });

export type Ran = { outcome: { ok: boolean; text: string } } | { differs: { remote: string; branch: string } };

// `said` is the outcome in words when the command answers no text of its own.
export async function ran(what: string, f: () => Promise<string>, said = "Done."): Promise<Ran> {
  try {
    const text = await f();
    return { outcome: { ok: true, text: (typeof text === "string" ? text.trim() : "") || said } };
  } catch (error) {
    const why = sentenceOf(error);
    const other = what === "push" ? upstreamDiffers(why) : null;
    return other ? { differs: other } : { outcome: { ok: false, text: why } };
  }
}
