// The git commands the source control view runs, and what one comes to:
// the command's own text (or the view's words for it), its refusal's
// sentence, or, for a push, the other upstream the branch follows.
import { invoke, sentenceOf } from "../bridge";
import type { MergedState } from "../bridge/commands/rewind";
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

// What a command came to in words, and the program's own lines behind them.
export type Said = { text: string; detail?: string };
export type Ran = { outcome: { ok: boolean } & Said } | { differs: { remote: string; branch: string } };

// What `git commit` printed, as a sentence; git's own lines stay as the detail.
export function commitWords(out: string, amend: boolean): Said {
  const raw = typeof out === "string" ? out.trim() : "";
  const head = /^\[(.+?) (?:\(root-commit\) )?([0-9a-f]{4,64})\] (.*)$/.exec(raw.split("\n")[0]!.trim());
  const detail = raw ? { detail: raw } : {};
  if (!head) return { text: amend ? "The last commit is amended." : "Committed.", ...detail };
  const [, branch, sha, subject] = head as unknown as [string, string, string, string];
  const where = branch === "detached HEAD" ? "with no branch checked out" : `on ${branch}`;
  let text = amend ? `The last commit ${where} is amended, now ${sha}: “${subject}”.` : `Committed ${sha} ${where}: “${subject}”.`;
  const stats = /(\d+) files? changed(?:, (\d+) insertions?\(\+\))?(?:, (\d+) deletions?\(-\))?/.exec(raw);
  if (stats) {
    const n = (v: string | undefined) => Number(v ?? 0);
    const files = n(stats[1]);
    text += ` ${files} ${files === 1 ? "file" : "files"} changed: ${n(stats[2])} ${n(stats[2]) === 1 ? "line" : "lines"} added, ${n(stats[3])} removed.`;
  }
  return { text, ...detail };
}

// `said` is the outcome in words when the command answers no text of its own.
export async function ran(what: string, f: () => Promise<string | Said>, said = "Done."): Promise<Ran> {
  try {
    const got = await f();
    if (got && typeof got === "object") return { outcome: { ok: true, text: got.text || said, ...(got.detail ? { detail: got.detail } : {}) } };
    return { outcome: { ok: true, text: (typeof got === "string" ? got.trim() : "") || said } };
  } catch (error) {
    const why = sentenceOf(error);
    const other = what === "push" ? upstreamDiffers(why) : null;
    return other ? { differs: other } : { outcome: { ok: false, text: why } };
  }
}

// Pull and merge requests of the checked-out branch.
export const readRequestStatus = (a: { cwd: string; kind: string }) => invoke("git_pr_status", a);
export const openRequest = (cwd: string, kind: string, f: { title: string; body: string; base: string; draft: boolean }) =>
  invoke("git_pr_create", { cwd, kind, title: f.title, body: f.body, ...(f.base ? { base: f.base } : {}), draft: f.draft });
export const showRequestPage = (url: string) => invoke("open_view_link", { url });

// The change trace of a branch or commit; a presence check that cannot be made is no trace.
type TraceAt = { cwd: string; branch?: string; head?: string };
export const hasTrace = (at: TraceAt) => invoke("change_trace_present", at).catch(() => false);
export const readTrace = (at: TraceAt) => invoke("change_trace", at);

// Who holds a worktree, and setting it free.
type WorktreeAt = { path: string; host?: string };
export const readHolder = (at: WorktreeAt) => invoke("worktree_holder", at);
export const clearHolder = (at: WorktreeAt, session: string, when: string) => invoke("worktree_clear", { ...at, session, at: when });
export const closeWorktree = (at: WorktreeAt, id: string) => invoke("worktree_close", { ...at, id });
export const releaseWorktree = (at: WorktreeAt, id: string, drop: boolean) => invoke("worktree_release", { ...at, id, drop });

// Ending a session's worktree: whether its work is merged (not known when
// that cannot be told), the programs it started, and the clean-up.
export const readMerged = (path: string, host: string | null, id: string): Promise<MergedState> => invoke("session_merged", { path, host, id }).catch((): MergedState => "unknown");
export const programsStartedBy = (id: string) => invoke("lifecycle_own", { id });
export const cleanUpSession = (path: string, host: string | null, id: string, choice: { worktree: boolean; keepBranch: boolean; ports: boolean }, own: number[]) =>
  invoke("session_cleanup", { path, host, id, worktree: choice.worktree, keepBranch: choice.keepBranch, ports: choice.ports, own });
