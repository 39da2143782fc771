// Source Control of one repository on this computer: the branch and its
// upstream, fetch, pull and push, the files to stage, unstage, discard and
// commit, the chosen file's diff, recent commits, remotes and worktrees.
import { For, Show, createEffect, createMemo, createResource, createSignal, on, onCleanup, onMount } from "solid-js";
import { sentenceOf } from "../bridge";
import type { Side } from "../bridge/commands/review";
import { hearWindowFocus, outsideChanges } from "../state/outsideChanges";
import { type TabProps, activeTab, workbench } from "../state/workbench";
import { toast } from "../state/toasts";
import { confirm } from "../ui/dialog";
import { Diff } from "../ui/diff/Diff";
import { type GitFile, type GroupName, type Row, type Side as FileSide, ago, branchLine, fileRowToward, groupFiles, rowsOf, stateOf } from "./model";
import { VirtualList } from "../ui/VirtualList";
import { disclosure } from "../ui/disclosure";
import { focusLost } from "../ui/focus";
import { Worktrees } from "./Worktrees";
import { Trace } from "./Trace";
import { OpenRequest } from "./OpenRequest";
import { bringBack, lifecycle } from "./lifecycle";
import * as git from "./commands";
import "./git.css";
import { Shown } from "../ui/Shown";
import { shownText } from "../state/shownText";

const ROW = 26;
// Without git every folder reads as no repository: say what is missing.
export const GIT_MISSING = "Git isn't installed on this computer (or isn't on its search path), so Source Control cannot read this folder. Install git, then open Source Control again.";

type Busy = "" | "fetch" | "pull" | "push" | "commit" | "stage";

export function SourceControl(props: TabProps<"git">) {
  const cwd = () => props.tab.data?.cwd ?? "";
  const host = () => props.tab.data?.host;
  const [overview, { refetch }] = createResource(cwd, git.readOverview);
  // The overview of a repository; none while it loads or for a folder outside any.
  const repository = () => {
    const o = overview();
    return o?.repo ? o : undefined;
  };
  const outside = () => {
    const o = overview();
    return o && !o.repo ? o : undefined;
  };
  const [busy, setBusy] = createSignal<Busy>("");
  const [message, setMessage] = createSignal("");
  const [amend, setAmend] = createSignal(false);
  const [chosen, setChosen] = createSignal<{ path: string; staged: boolean; orig?: string } | null>(null);
  const [outcome, setOutcome] = createSignal<({ ok: boolean } & git.Said) | null>(null);
  // A push refused because the branch follows a branch of another name.
  const [differs, setDiffers] = createSignal<{ remote: string; branch: string } | null>(null);
  const groups = createMemo(() => groupFiles(repository()?.files ?? []));
  const [diff, { refetch: refetchDiff }] = createResource(
    () => (chosen() ? { cwd: cwd(), ...chosen()! } : null),
    (c) => git.readFile(c.cwd, c.path, c.staged, c.orig),
  );
  // Read again, without a Refresh, when files may have changed behind the
  // view (the window's focus back, a terminal's command ended) while it is
  // shown, and when it is shown again.
  const shown = () => {
    const t = workbench.tabs.find((x) => x.key === props.tab.key);
    return !!t && activeTab(t.pane ?? 0)?.key === t.key;
  };
  const reread = () => {
    void refetch();
    if (chosen()) void refetchDiff();
  };
  onMount(() => onCleanup(hearWindowFocus()));
  createEffect(on(outsideChanges, () => shown() && reread(), { defer: true }));
  createEffect(on(shown, (now, was) => now && was === false && reread(), { defer: true }));

  // `said` is the outcome in words when the command answers no text of its own.
  const run = async (what: Busy, f: () => Promise<string | git.Said>, said = "Done.") => {
    setBusy(what);
    setOutcome(null);
    setDiffers(null);
    const r = await git.ran(what, f, said);
    if ("differs" in r) setDiffers(r.differs);
    else setOutcome(r.outcome);
    setBusy("");
    await Promise.resolve(refetch()).catch(() => {});
  };
  const push = async () => {
    const o = repository();
    if (!o) return;
    if (o.branch.upstream) return run("push", () => git.push(cwd()));
    const remote = o.remotes[0]?.name;
    if (!remote) return setOutcome({ ok: false, text: "This repository has no remote to push to." });
    const ok = await confirm({ title: `Publish ${o.branch.head ?? "this branch"}?`, body: `It is pushed to ${remote} and follows it from now on.`, confirmLabel: "Publish" });
    if (ok) return run("push", () => git.publish(cwd(), remote));
  };
  const discard = async (files: GitFile[]) => {
    const names = files.map((f) => f.path);
    const ok = await confirm({
      title: files.length === 1 ? `Discard the changes to ${names[0]}?` : `Discard the changes to ${files.length} files?`,
      body: [files.some((f) => f.untracked) ? "Untracked files are deleted." : "The files go back to their last committed state.", "This cannot be undone."],
      confirmLabel: "Discard",
      danger: true,
    });
    if (!ok) return;
    await run("stage", () => git.discard(cwd(), files), files.length === 1 ? `The changes to ${names[0]} are discarded.` : `The changes to ${files.length} files are discarded.`);
    if (chosen() && names.includes(chosen()!.path)) setChosen(null);
  };
  const commit = async () => {
    const text = message().trim();
    if (!text) return setOutcome({ ok: false, text: "Write a commit message first." });
    const amending = amend();
    await run("commit", () => git.commit(cwd(), text, amending).then((out) => git.commitWords(out, amending)));
    if (outcome()?.ok) {
      setMessage("");
      setAmend(false);
    }
  };

  // The files as rows of one virtual list (a repository may have thousands
  // of changes): a head per group, each group folded or not.
  const [folded, setFolded] = createSignal<ReadonlySet<GroupName>>(new Set());
  const rows = createMemo(() => rowsOf(groups(), folded()));
  const chosenRow = createMemo(() => {
    const c = chosen();
    return c ? rows().findIndex((r) => r.kind === "file" && r.file.path === c.path && (r.side === "staged") === c.staged) : -1;
  });
  const choose = (f: GitFile, side: FileSide) => setChosen({ path: f.path, staged: side === "staged", ...(f.orig ? { orig: f.orig } : {}) });
  const fold = (g: GroupName) =>
    setFolded((now) => {
      const next = new Set(now);
      if (!next.delete(g)) next.add(g);
      return next;
    });
  // The chosen file's diff follows it to the side it moved to.
  const follow = (paths: string[], staged: boolean) => {
    const c = chosen();
    if (c && paths.includes(c.path) && c.staged !== staged) setChosen({ ...c, staged });
  };
  const stage = async (paths: string[], said: string) => {
    await run("stage", () => git.stage(cwd(), paths), said);
    if (outcome()?.ok) follow(paths, true);
  };
  const unstage = async (paths: string[], said: string) => {
    await run("stage", () => git.unstage(cwd(), paths), said);
    if (outcome()?.ok) follow(paths, false);
  };
  const TITLE: Record<GroupName, string> = { conflicts: "Conflicts", staged: "Staged", changed: "Changes", untracked: "Untracked" };
  const groupAll = (g: GroupName) => {
    const paths = () => groups()[g].map((f) => f.path);
    if (g === "staged") return { label: "Unstage all", run: () => unstage(paths(), paths().length === 1 ? "1 file is no longer staged." : `${paths().length} files are no longer staged.`) };
    if (g === "changed" || g === "untracked") return { label: "Stage all", run: () => stage(paths(), paths().length === 1 ? "1 file staged." : `${paths().length} files staged.`) };
    return null;
  };

  // An action redraws the rows, and the control that had the keys goes with
  // its row: they go to `target` (a selector in the file list) once the rows
  // are drawn again, else to the list itself, unless the person has put them
  // somewhere since.
  let view!: HTMLDivElement;
  const refocus = (target: string | null) => {
    const list = () => view.querySelector<HTMLElement>(".scm-files .vlist");
    const el = (target ? view.querySelector<HTMLElement>(`.scm-files ${target}`) : null) ?? list();
    if (el && focusLost()) el.focus();
  };
  const rowSel = (group: GroupName, path: string) => `.scm-file[data-group="${group}"][data-path="${CSS.escape(path)}"] .scm-name`;
  const headSel = (group: GroupName) => `.scm-group[data-group="${group}"] .scm-fold`;
  // After a file leaves its group: the file that took its place there, else
  // the one before it, else the file in the group it went to, else that
  // group's head.
  const afterMove = (f: GitFile, from: GroupName, to: GroupName | null) => {
    const was = groups()[from];
    const at = was.findIndex((x) => x.path === f.path);
    const next = was[at + 1] ?? was[at - 1];
    return () => {
      if (next && groups()[from].some((x) => x.path === next.path)) return refocus(rowSel(from, next.path));
      if (to && groups()[to].some((x) => x.path === f.path)) return refocus(rowSel(to, f.path));
      refocus(to && groups()[to].length ? headSel(to) : groups()[from].length ? headSel(from) : null);
    };
  };
  const acted = async (work: () => Promise<unknown>, then: () => void) => {
    await work();
    // The rows are drawn in the same update as the answer; the focus is
    // put back once that is done.
    queueMicrotask(then);
  };
  const fileActions = (f: GitFile, group: GroupName) => {
    if (group === "conflicts")
      return (
        <button class="ghost small" onClick={() => void acted(() => stage([f.path], `${f.path} is marked resolved.`), afterMove(f, group, "staged"))}>
          Mark resolved
        </button>
      );
    if (group === "staged")
      return (
        <button class="ghost small" title="Unstage" aria-label={`Unstage ${f.path}`} onClick={() => void acted(() => unstage([f.path], `${f.path} is no longer staged.`), afterMove(f, group, f.untracked ? "untracked" : "changed"))}>
          −
        </button>
      );
    return (
      <>
        <button class="ghost small" title={group === "untracked" ? "Delete" : "Discard"} aria-label={group === "untracked" ? `Delete ${f.path}` : `Discard the changes to ${f.path}`} onClick={() => void acted(() => discard([f]), afterMove(f, group, null))}>
          ↺
        </button>
        <button class="ghost small" title="Stage" aria-label={`Stage ${f.path}`} onClick={() => void acted(() => stage([f.path], `${f.path} is staged.`), afterMove(f, group, "staged"))}>
          +
        </button>
      </>
    );
  };
  const renderRow = (r: Row) => {
    if (r.kind === "head") {
      const all = groupAll(r.group);
      const open = () => !folded().has(r.group);
      return (
        <header class="scm-group" data-group={r.group}>
          <button
            class="scm-fold"
            aria-expanded={open()}
            aria-label={`${TITLE[r.group]}, ${r.count === 1 ? "1 file" : `${r.count} files`}`}
            onClick={() => {
              fold(r.group);
              queueMicrotask(() => refocus(headSel(r.group)));
            }}
            title={open() ? "Fold this group" : "Unfold this group"}
          >
            <span class="chev" aria-hidden="true">{open() ? "▾" : "▸"}</span> {TITLE[r.group]} <span class="quiet">{r.count}</span>
          </button>
          <Show when={all}>
            <button
              class="ghost small"
              onClick={() => {
                const to: GroupName = r.group === "staged" ? "changed" : "staged";
                void acted(() => all!.run(), () => refocus(groups()[to].length ? headSel(to) : groups()[r.group].length ? headSel(r.group) : null));
              }}
              disabled={busy() !== ""}
            >
              {all!.label}
            </button>
          </Show>
        </header>
      );
    }
    const f = r.file;
    const st = stateOf(f, r.side);
    const isChosen = () => chosen()?.path === f.path && chosen()?.staged === (r.side === "staged");
    return (
      <div class={isChosen() ? "scm-file active" : "scm-file"} data-path={f.path} data-group={r.group}>
        <button class="scm-name" onClick={() => choose(f, r.side)} title={`${shownText(f.path)} — ${st.word}`}>
          <span class={`status s-${st.letter}`} aria-hidden="true">{st.letter}</span>
          <span class="path"><Shown text={f.path} code /></span>
          <span class="sr-only">, {st.word}</span>
        </button>
        <span class="scm-actions">{fileActions(f, r.group)}</span>
      </div>
    );
  };

  return (
    <div class="scm" data-testid="source-control" ref={view}>
      <Show when={host()}>
        <p class="pad quiet">Source Control works for repositories on this computer; this folder is on {host()}.</p>
      </Show>
      <Show when={overview.error}>
        <p class="pad error" role="alert">
          {sentenceOf(overview.error)}
        </p>
      </Show>
      <Show when={outside()}>
        {(o) => <p class="pad quiet" data-testid="scm-no-repo">{o().gitMissing ? GIT_MISSING : "This folder is not in a git repository."}</p>}
      </Show>
      <Show when={repository()}>
        {(o) => (
          <div class="scm-body">
            <aside class="scm-side">
              <header class="scm-head">
                <div class="scm-branch" title={o().branch.oid ?? ""}>
                  {branchLine(o())}
                </div>
                <div class="scm-sync">
                  <button onClick={() => void run("fetch", () => git.fetch(cwd()), "Fetched: nothing new came in.")} disabled={busy() !== ""}>
                    {busy() === "fetch" ? "Fetching…" : "Fetch"}
                  </button>
                  <button onClick={() => void run("pull", () => git.pull(cwd()))} disabled={busy() !== "" || !o().branch.upstream}>
                    {busy() === "pull" ? "Pulling…" : "Pull"}
                  </button>
                  <button onClick={() => void push()} disabled={busy() !== ""}>
                    {busy() === "push" ? "Pushing…" : o().branch.upstream ? "Push" : "Publish"}
                  </button>
                  <button class="ghost" onClick={() => void refetch()} title="Read the status again">
                    Refresh
                  </button>
                </div>
                <Show when={o().merging}>
                  <p class="warn">A merge is in progress: resolve the conflicts, stage them and commit.</p>
                </Show>
              </header>
              <Show when={differs()}>
                {(d) => (
                  <div class="scm-outcome error" role="alert" data-testid="upstream-differs">
                    <p>
                      {o().branch.head ?? "This branch"} follows {d().remote}/{d().branch}, a branch of another name, so nothing was pushed: a push from here goes to a branch of the same name only.
                    </p>
                    <div class="row">
                      <button
                        onClick={() => {
                          // Read now: the offer is gone once the push starts.
                          const remote = d().remote;
                          void run("push", () => git.publish(cwd(), remote));
                        }}
                        disabled={busy() !== ""}
                      >
                        Push to {d().remote}/{o().branch.head} and follow it
                      </button>
                      <button class="ghost" onClick={() => setDiffers(null)}>
                        Leave it
                      </button>
                    </div>
                  </div>
                )}
              </Show>
              <Show when={outcome()}>
                <p class={outcome()!.ok ? "scm-outcome ok" : "scm-outcome error"} role={outcome()!.ok ? "status" : "alert"}>
                  {outcome()!.text}
                </p>
                <Show when={outcome()!.detail}>
                  <details class="scm-more scm-outcome-detail">
                    <summary>What git printed</summary>
                    <pre>{outcome()!.detail}</pre>
                  </details>
                </Show>
              </Show>
              <div class="scm-commit">
                <textarea
                  placeholder="Commit message"
                  rows={3}
                  value={message()}
                  onInput={(e) => setMessage(e.currentTarget.value)}
                  onKeyDown={(e) => {
                    if (e.key === "Enter" && e.ctrlKey) {
                      e.preventDefault();
                      void commit();
                    }
                  }}
                  aria-label="Commit message"
                />
                <div class="row">
                  <label class="check">
                    <input type="checkbox" checked={amend()} onChange={(e) => setAmend(e.currentTarget.checked)} /> Amend the last commit
                  </label>
                  <span class="grow" />
                  <button class="primary" onClick={() => void commit()} disabled={busy() !== "" || (!groups().staged.length && !amend())} title="Ctrl+Enter">
                    {busy() === "commit" ? "Committing…" : `Commit${groups().staged.length ? ` ${groups().staged.length}` : ""}`}
                  </button>
                </div>
              </div>
              <Show when={o().files.length} fallback={<p class="quiet pad">No changes.</p>}>
                {/* As tall as its rows, down to a few rows when the pane is short. */}
                <div class="scm-files" style={{ "flex-basis": `${rows().length * ROW}px`, "min-height": `${Math.min(rows().length * ROW, 160)}px` }}>
                  <VirtualList
                    items={rows()}
                    rowHeight={ROW}
                    label="Changed files"
                    withControls
                    selected={chosenRow()}
                    onSelect={(i) => {
                      const at = fileRowToward(rows(), chosenRow(), i);
                      const r = rows()[at];
                      if (r?.kind === "file") choose(r.file, r.side);
                    }}
                    render={renderRow}
                  />
                </div>
              </Show>
              <details class="scm-more" ref={disclosure}>
                <summary>Recent commits</summary>
                <ul>
                  <For each={o().log}>
                    {(c) => (
                      <li title={c.sha}>
                        <code>{c.sha}</code> {c.subject} <span class="quiet">— {c.author}, {ago(c.at)}</span>
                      </li>
                    )}
                  </For>
                </ul>
              </details>
              <OpenRequest
                cwd={cwd()}
                kind={(o().remotes.find((r) => r.name === "origin") ?? o().remotes[0])?.kind as string | null ?? null}
                branch={o().branch.head}
                base={o().defaultBranch}
                onDone={() => void refetch()}
              />
              <Trace cwd={cwd()} branch={o().branch.head} head={o().branch.oid} />
              <details class="scm-more" ref={disclosure}>
                <summary>Remotes and worktrees</summary>
                <ul>
                  <For each={o().remotes} fallback={<li class="quiet">No remote.</li>}>
                    {(r) => (
                      <li>
                        <span class="remote-name">{r.name}</span> <span class="quiet">{r.url}</span>
                      </li>
                    )}
                  </For>
                </ul>
                <Worktrees worktrees={o().worktrees} host={host()} onChanged={() => void refetch()} />
              </details>
              <Show when={lifecycle.done.some((d) => d.main === o().root || d.path.startsWith(o().root))}>
                <details class="scm-more" ref={disclosure}>
                  <summary>Ended sessions</summary>
                  <ul class="plain">
                    <For each={lifecycle.done.filter((d) => d.main === o().root || d.path.startsWith(o().root))}>
                      {(d) => (
                        <li class="row">
                          <span>
                            {d.title} <span class="quiet">{d.branch}</span>
                          </span>
                          <span class="grow" />
                          <button
                            class="ghost small"
                            title="Make its worktree again from its branch"
                            onClick={() => bringBack(d).then(() => { toast.done(`${d.title}'s worktree is back at ${d.path}.`); void refetch(); }, toast.error)}
                          >
                            Bring back
                          </button>
                        </li>
                      )}
                    </For>
                  </ul>
                </details>
              </Show>
            </aside>
            <section class="scm-diff">
              <Show when={chosen()} fallback={<Show when={o().files.length}><p class="quiet pad">Choose a file to see its changes.</p></Show>}>
                <header class="file-head">
                  <h3 class="path"><Shown text={chosen()!.path} code /></h3>
                  <span class="quiet">{chosen()!.staged ? "staged" : "working tree"}</span>
                </header>
                <Show when={diff.error}>
                  <p class="error pad">{sentenceOf(diff.error)}</p>
                </Show>
                <Show when={diff()}>
                  {(d) => {
                    const text = (s: Side) => (s !== null && "text" in s ? s.text : null);
                    const before = () => text(d().before);
                    const after = () => text(d().after);
                    return (
                      <Show
                        when={(before() !== null || d().before === null) && (after() !== null || d().after === null)}
                        fallback={<p class="quiet pad">This file cannot be shown as text (binary or over 2 MB).</p>}
                      >
                        <Diff path={chosen()!.path} before={before() ?? ""} after={after() ?? ""} mode="unified" />
                      </Show>
                    );
                  }}
                </Show>
              </Show>
            </section>
          </div>
        )}
      </Show>
    </div>
  );
}
