// The turn review of one session: its turns as pills, the chosen turn's
// changed files, and the chosen file's diff with accept, reject and undo.
import { For, Match, Show, Switch, createEffect, createMemo, createResource, createSignal, on, onMount } from "solid-js";
import type { TabProps } from "../state/workbench";
import { confirm } from "../ui/dialog";
import { toast } from "../state/toasts";
import { sessionById } from "../state/sessions";
import { Diff, prefetchDiffEditor } from "../ui/diff/Diff";
import { VirtualList } from "../ui/VirtualList";
import { type FileChange, diffable, nextUndecided, rejectable, sideKind, sideText, statusWord, turnCounts, turnLabel } from "./model";
import { type SessionReview, accept, acceptAll, decisionOf, hotspotHints, loadFiles, loadTurns, openFile, openOutside, reject, rejectAll, reviews, undo } from "./store";
import { ErrorLine } from "../ui/ErrorLine";
import { Shown } from "../ui/Shown";
import { shownText } from "../state/shownText";
import { invoke } from "../bridge";

const readFolderFacts = (root: string) => invoke("project_info", { root }).catch(() => null);

const confirmForce = (path: string) =>
  confirm({
    title: "Put the file back anyway?",
    body: [`${path} changed after the turn ended.`, "Putting it back loses those later changes too (undo brings them back)."],
    confirmLabel: "Put it back",
    danger: true,
  });

// Without git every folder reads as no repository: say what is missing.
export const REVIEW_GIT_MISSING = "Git isn't installed on this computer (or isn't on its search path), so this folder's turns cannot be reviewed. Install git, then open the review again.";

export function ReviewView(props: TabProps<"review">) {
  const sessionId = () => props.tab.data?.sessionId ?? props.tab.sessionId ?? "";
  const [mode, setMode] = createSignal<"split" | "unified">("unified");
  const [tell, setTell] = createSignal(true);
  const r = () => reviews[sessionId()];
  // A turn's list is replaced whole and never changed in place: held plainly
  // (see FileList), so scanning thousands of files makes no signal per file.
  const files = createMemo((): readonly FileChange[] => {
    const turn = r()?.turn;
    return turn === undefined ? [] : (r()?.files[turn]?.items ?? []);
  });
  // Once per change of list or choice: a row reads it as it renders, and an
  // expression here would be a scan of every file for each row.
  const selectedIndex = createMemo(() => files().findIndex((f) => f.path === r()?.selected));
  // A folder read as no repository on this computer: the folder's facts say
  // whether git could be started at all.
  const [gitMissing] = createResource(
    () => (r()?.git === false && !r()?.host && r()?.cwd) || false,
    (cwd) => readFolderFacts(cwd).then((f) => f?.git_missing === true),
  );
  // Landing's hotspot hints for the files of the turn: where parallel work collides.
  const [hints] = createResource(
    () => files().map((f) => f.path),
    (paths) => hotspotHints(paths, () => r()?.cwd ?? sessionById(sessionId())?.projectRoot ?? sessionById(sessionId())?.cwd ?? ""),
  );
  // Another view may open this tab at a turn and a file, also when the tab
  // is already open (the chat's touched files do).
  const goTo = async (turn: number | undefined, path: string | undefined) => {
    if (turn === undefined) return;
    await loadFiles(sessionId(), turn);
    if (path && r()?.files[turn]?.items.some((f) => f.path === path)) void openFile(sessionId(), turn, path);
  };
  onMount(() => {
    // While the turn's list is on its way.
    prefetchDiffEditor();
    const d = props.tab.data;
    void loadTurns(sessionId(), { cwd: d?.cwd, host: d?.host }).then(() => goTo(d?.turn, d?.path));
  });
  createEffect(
    on(
      () => [props.tab.data?.turn, props.tab.data?.path] as const,
      ([turn, path]) => void goTo(turn, path),
      { defer: true },
    ),
  );
  const decided = (path: string) => r()?.turn !== undefined && !!decisionOf(sessionId(), r()!.turn!, path);
  const advance = (path: string) => {
    const next = nextUndecided(files(), decided, path);
    if (next) void openFile(sessionId(), r()!.turn!, next);
  };
  const doAccept = (f: FileChange) => {
    accept(sessionId(), r()!.turn!, f.path);
    advance(f.path);
  };
  const doReject = async (f: FileChange) => {
    if (await reject(sessionId(), r()!.turn!, f.path, { confirmForce, tellAgent: tell() })) advance(f.path);
  };
  const onKey = (e: KeyboardEvent) => {
    if ((e.target as HTMLElement).closest("input, textarea")) return;
    const list = files();
    const at = list.findIndex((f) => f.path === r()?.selected);
    const cur = list[at];
    if (e.key === "j" || e.key === "k") {
      const next = list[Math.max(0, Math.min(list.length - 1, at + (e.key === "j" ? 1 : -1)))];
      if (next) void openFile(sessionId(), r()!.turn!, next.path);
    } else if (e.key === "a" && cur) doAccept(cur);
    else if (e.key === "r" && cur && rejectable(cur)) void doReject(cur);
    else if (e.key === "u" && cur) void undo(sessionId(), r()!.turn!, cur.path);
    else return;
    e.preventDefault();
  };
  return (
    <div class="review" tabindex="-1" onKeyDown={onKey} data-testid="review">
      <header class="review-head">
        <div class="turn-pills" role={r()?.index?.turns?.length ? "tablist" : undefined} aria-label="Turns">
          <For each={r()?.index?.turns ?? []} fallback={<span class="quiet">{r()?.loading ? "Loading turns…" : "No turn with changes yet."}</span>}>
            {(t) => (
              <button
                role="tab"
                class={r()?.turn === t.n ? "pill active" : "pill"}
                aria-selected={r()?.turn === t.n}
                onClick={() => void loadFiles(sessionId(), t.n)}
                title={turnCounts(t)}
              >
                {turnLabel(t)}
                <Show when={turnCounts(t)}>
                  <span class="quiet"> · {turnCounts(t)}</span>
                </Show>
              </button>
            )}
          </For>
        </div>
        <span class="grow" />
        <label class="check" title="Tell the agent which files you put back, so it does not redo them">
          <input type="checkbox" checked={tell()} onChange={(e) => setTell(e.currentTarget.checked)} data-testid="tell-agent" /> Tell the agent
        </label>
        <button data-testid="accept-all" onClick={() => r()?.turn !== undefined && acceptAll(sessionId(), r()!.turn!)} disabled={!files().length}>
          Accept all
        </button>
        <button
          data-testid="reject-all"
          onClick={async () => {
            const turn = r()?.turn;
            if (turn === undefined) return;
            const ok = await confirm({ title: `Reject every change of turn ${turn}?`, body: "Each file of the agent's own goes back as it was before the turn; undo is there for each.", confirmLabel: "Reject all", danger: true });
            if (ok) toast.info(`${await rejectAll(sessionId(), turn, { confirmForce, tellAgent: tell() })} files put back.`);
          }}
          disabled={!files().some(rejectable)}
        >
          Reject all
        </button>
        <button class="ghost" onClick={() => void loadTurns(sessionId(), { cwd: r()?.cwd, host: r()?.host })} title="Read the turns again">
          Refresh
        </button>
      </header>
      <Show when={r()?.error}>
        <ErrorLine sentence={r()!.error} />
      </Show>
      {/* Said once the folder's facts are in, so a real repository is never first called none. */}
      <Show when={r()?.git === false && !gitMissing.loading}>
        <p class="quiet" data-testid="review-no-git">{gitMissing() ? REVIEW_GIT_MISSING : "This folder is not in a git repository, so its turns cannot be reviewed."}</p>
      </Show>
      <div class="review-body">
        <div class="review-files virtual" aria-label="Changed files">
          <VirtualList
            items={files()}
            rowHeight={26}
            label="Changed files"
            selected={selectedIndex()}
            onSelect={(i) => { const f = files()[i]; if (f) void openFile(sessionId(), r()!.turn!, f.path); }}
            slot={(f: () => FileChange) => {
              // Rows are reused as the list scrolls: a row leaving the view
              // is given a file coming in, so a scrolled frame changes a
              // few rows' text instead of making and laying out new rows.
              const path = () => f().path;
              const status = () => f().status;
              const d = () => decisionOf(sessionId(), r()!.turn!, path());
              return (
                <div class={r()?.selected === path() ? "file active" : "file"} data-path={path()} onClick={() => void openFile(sessionId(), r()!.turn!, path())}>
                  <span class={`status s-${status()}`} title={statusWord(status())}>
                    {status()}
                  </span>
                  <span class="path" title={shownText(path())}>
                    <Shown text={path()} code />
                  </span>
                  <span class="counts">
                    <Show when={!f().binary} fallback={<span class="quiet">binary</span>}>
                      <span class="add">{`+${f().add}`}</span> <span class="del">{`−${f().del}`}</span>
                    </Show>
                  </span>
                  <Show when={!f().own}>
                    <span class="badge" title="Changed in this folder, but not by this agent">
                      outside
                    </span>
                  </Show>
                  <Show when={f().special}>
                    <span class="badge" title="A link or a submodule">
                      link
                    </span>
                  </Show>
                  <Show when={hints()?.get(path())}>
                    {(hint) => (
                      <span class="badge hot" title={hint()}>
                        hot
                      </span>
                    )}
                  </Show>
                  <Show when={d()}>{(x) => <span class={`badge ${x().state}`}>{x().state}</span>}</Show>
                </div>
              );
            }}
          />
        </div>
        <section class="review-file">
          <Show when={r()?.view} fallback={<Show when={files().length}><p class="quiet pad">Choose a file to see its changes.</p></Show>}>
            {(v) => <FilePanel sessionId={sessionId()} mode={mode()} setMode={setMode} onAccept={doAccept} onReject={doReject} view={v()} files={files()} />}
          </Show>
        </section>
      </div>
    </div>
  );
}

function FilePanel(props: {
  sessionId: string;
  view: NonNullable<SessionReview["view"]>;
  files: readonly FileChange[];
  mode: "split" | "unified";
  setMode: (m: "split" | "unified") => void;
  onAccept: (f: FileChange) => void;
  onReject: (f: FileChange) => void;
}) {
  const change = () => props.files.find((f) => f.path === props.view.path);
  const decision = () => decisionOf(props.sessionId, props.view.turn, props.view.path);
  const error = () => reviews[props.sessionId]?.errors[`${props.view.turn}\u0000${props.view.path}`];
  const r = () => reviews[props.sessionId];
  return (
    <div class="file-panel">
      <header class="file-head">
        <strong class="path"><Shown text={props.view.path} code /></strong>
        <Show when={change()}>
          <span class="quiet">{statusWord(change()!.status)}</span>
        </Show>
        <span class="grow" />
        <div class="seg" role="group" aria-label="Diff layout">
          <button class={props.mode === "unified" ? "active" : ""} onClick={() => props.setMode("unified")}>
            Unified
          </button>
          <button class={props.mode === "split" ? "active" : ""} onClick={() => props.setMode("split")}>
            Side by side
          </button>
        </div>
        <Show when={props.view.file}>
          <button
            class="ghost"
            onClick={() =>
              openOutside(r()?.index, props.view.path).catch(toast.error)
            }
          >
            Open
          </button>
        </Show>
        <Show
          when={decision()}
          fallback={
            <>
              <button class="primary" data-testid="accept" disabled={!change()} onClick={() => change() && props.onAccept(change()!)}>
                Accept
              </button>
              <button data-testid="reject" disabled={!change() || !rejectable(change()!)} onClick={() => change() && props.onReject(change()!)}>
                Reject
              </button>
            </>
          }
        >
          <span class={`badge ${decision()!.state}`}>{decision()!.state === "accepted" ? "Accepted" : "Put back"}</span>
          <button data-testid="undo" onClick={() => void undo(props.sessionId, props.view.turn, props.view.path)}>Undo</button>
        </Show>
      </header>
      <Show when={error()}>
        <ErrorLine sentence={error()} />
      </Show>
      <Switch>
        <Match when={props.view.loading}>
          <p class="quiet pad">Loading…</p>
        </Match>
        <Match when={props.view.error}>
          <ErrorLine sentence={props.view.error} class="pad" />
        </Match>
        <Match when={props.view.file}>
          {(file) => {
            const can = () => diffable(file());
            return (
              <>
                <Show when={!file().unchanged_since && file().ended}>
                  <p class="warn pad">The file changed after this turn ended; the diff shows the turn's own result.</p>
                </Show>
                <Show
                  when={can().ok}
                  fallback={
                    <div class="pad row">
                      <p class="quiet" data-testid="review-why">{(can() as { why: string }).why}</p>
                      <Show when={file().hidden}>
                        <button class="ghost" onClick={() => void openFile(props.sessionId, props.view.turn, props.view.path, false)}>
                          Look again
                        </button>
                      </Show>
                    </div>
                  }
                >
                  <Show when={sideKind(file().before) === "absent"}>
                    <p class="quiet pad">New file.</p>
                  </Show>
                  <Show when={sideKind(file().after) === "absent"}>
                    <p class="quiet pad">The turn deleted this file.</p>
                  </Show>
                  <Diff path={props.view.path} before={sideText(file().before)} after={sideText(file().after)} mode={props.mode} />
                </Show>
              </>
            );
          }}
        </Match>
      </Switch>
    </div>
  );
}
