// A session's checkpoints: the points remembered before each turn, what going
// back to one would do (files changed, paths left alone, a moved branch,
// another session busy in the folder), going back with progress and cancel,
// undoing a going back, and forking the conversation at a point or at any of
// the person's messages.
import { For, Show, createMemo, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import type { RewindPoint, RewindPreview, RewindRestored } from "../bridge/commands/rewind";
import type { TabProps } from "../state/workbench";
import { toast } from "../state/toasts";
import { confirm } from "../ui/dialog";
import { statusWord } from "./model";
import { sessionById } from "../state/sessions";
import { cancelRewind, dropUndo, forgetCheckpoints, keepUndo, previewRewind, readCheckpoints, rewindTo, undoOfFailure, undoRewind, undosOf } from "./store";
import { type StampedPrompt, askToFork, firstLine, forkAt, forkOutcome, forkable, loadPrompts, promptOfPoint } from "./fork";
import { livePrompts } from "../state/fork";
import { Shown } from "../ui/Shown";
import { counted } from "../ui/count";

let ops = 0;
const newOp = () => `rewind-${Date.now().toString(36)}-${++ops}`;

export function Checkpoints(props: TabProps<"checkpoints">) {
  const sessionId = () => props.tab.data?.sessionId ?? props.tab.sessionId ?? "";
  const host = () => props.tab.data?.host || undefined;
  const [points, { refetch }] = createResource(sessionId, readCheckpoints);
  const [chosen, setChosen] = createSignal<RewindPoint | null>(null);
  const [preview, setPreview] = createSignal<{ n: number; p?: RewindPreview; error?: string } | null>(null);
  const [running, setRunning] = createSignal<{ op: string; what: string } | null>(null);
  const [done, setDone] = createSignal<{ ok: boolean; text: string } | null>(null);
  const undos = () => undosOf(sessionId());
  const session = () => sessionById(sessionId());
  const canFork = createMemo(() => forkable(session()));
  // A chat keeps its prompts' stamps current after each turn; otherwise (a
  // terminal, a chat not shown yet) they are read from the transcript here.
  const live = () => (session()?.kind === "claude-stream" ? livePrompts(sessionId()) : []);
  const [read, { refetch: reread }] = createResource(
    () => (canFork().ok ? sessionId() : false),
    () => loadPrompts(session()),
  );
  const prompts = (): StampedPrompt[] => {
    const mine = live();
    const theirs = read.error ? [] : (read() ?? []);
    return mine.length >= theirs.length ? mine : theirs;
  };
  const promptOf = (n: number) => promptOfPoint(points() ?? [], prompts(), n);
  const [forking, setForking] = createSignal(false);
  const fork = async (prompt: StampedPrompt) => {
    if (!(await askToFork(prompt))) return;
    setForking(true);
    setDone(null);
    try {
      setDone(forkOutcome(await forkAt(sessionId(), prompt)));
    } catch (error) {
      setDone({ ok: false, text: sentenceOf(error) });
    } finally {
      setForking(false);
    }
  };

  const choose = async (p: RewindPoint) => {
    setChosen(p);
    setDone(null);
    setPreview({ n: p.n });
    const op = newOp();
    try {
      const answer = await previewRewind(sessionId(), p.n, op, host());
      if (chosen()?.n === p.n) setPreview({ n: p.n, p: answer });
    } catch (error) {
      if (chosen()?.n === p.n) setPreview({ n: p.n, error: sentenceOf(error) });
    }
  };
  const restore = async () => {
    const p = chosen();
    const pv = preview()?.p;
    if (!p || !pv) return;
    const ok = await confirm({
      title: `Go back to the point before turn ${p.n}?`,
      body: [
        `${counted(pv.files.length, "file")} ${pv.files.length === 1 ? "changes" : "change"}; ${pv.left.length === 1 ? "1 path is" : `${pv.left.length} paths are`} left as they are.`,
        ...(pv.head_moved ? ["The branch has moved on since this point: commits stay, only the files go back."] : []),
        "The folder as it is now is saved first, so this can be undone.",
      ],
      confirmLabel: "Go back",
      danger: true,
    });
    if (!ok) return;
    const op = newOp();
    setRunning({ op, what: "Going back…" });
    try {
      const r: RewindRestored = await rewindTo(sessionId(), p.n, op, host());
      keepUndo(sessionId(), { k: r.undo, n: p.n, at: Date.now() });
      setDone({ ok: true, text: `Went back: ${counted(r.files.length, "file")} changed${r.left.length ? `, ${r.left.length} left as they were` : ""}.` });
    } catch (error) {
      const text = sentenceOf(error);
      // Part of the files went back: the folder as it was is saved, and its undo is offered.
      const k = undoOfFailure(text);
      if (k !== null) keepUndo(sessionId(), { k, n: p.n, at: Date.now(), partial: true });
      setDone({ ok: false, text });
    } finally {
      setRunning(null);
      void refetch();
    }
  };
  const undo = async (k: number) => {
    const op = newOp();
    setRunning({ op, what: "Undoing…" });
    try {
      await undoRewind(sessionId(), k, op);
      dropUndo(sessionId(), k);
      setDone({ ok: true, text: "The folder is back as it was before going back." });
    } catch (error) {
      setDone({ ok: false, text: sentenceOf(error) });
    } finally {
      setRunning(null);
    }
  };
  const forget = async () => {
    const ok = await confirm({ title: "Forget every checkpoint of this session?", body: "Its remembered points are deleted; the files stay as they are.", confirmLabel: "Forget", danger: true });
    if (!ok) return;
    try {
      await forgetCheckpoints(sessionId());
      setChosen(null);
      setPreview(null);
      void refetch();
    } catch (error) {
      toast.error(error);
    }
  };

  return (
    <div class="checkpoints" data-testid="checkpoints">
      <header class="review-head">
        <strong>Checkpoints</strong>
        <span class="grow" />
        <button
          class="ghost"
          onClick={() => {
            void refetch();
            if (canFork().ok) void reread();
          }}
        >
          Refresh
        </button>
        <button class="ghost" onClick={() => void forget()} disabled={!points()?.length}>
          Forget all
        </button>
      </header>
      <Show when={host()}>
        <p class="pad quiet">Going back is only available for folders on this computer; this session works on {host()}.</p>
      </Show>
      <Show when={points.error}>
        <p class="pad error">{sentenceOf(points.error)}</p>
      </Show>
      <div class="review-body">
        <ul class="review-files" aria-label="Points">
          <For each={[...(points() ?? [])].reverse()} fallback={<li class="quiet pad">No checkpoint yet: one is kept before each turn.</li>}>
            {(p) => (
              <li class={chosen()?.n === p.n ? "file point active" : "file point"} onClick={() => void choose(p)} data-point={p.n}>
                <span class="point-head">
                  <span>Before turn {p.n}</span>
                  <span class="grow" />
                  <span class="quiet">{new Date(p.at).toLocaleString()}</span>
                </span>
                <Show when={promptOf(p.n)}>{(m) => <span class="point-prompt quiet">“{firstLine(m().text)}”</span>}</Show>
              </li>
            )}
          </For>
          <Show when={undos().length}>
            <li class="quiet pad">Undo a going back:</li>
            <For each={undos()}>
              {(u) => (
                <li class="file">
                  <span>{u.partial ? `The failed going back to turn ${u.n}` : `Back to turn ${u.n}`}</span>
                  <span class="grow" />
                  <button onClick={() => void undo(u.k)} disabled={!!running()}>
                    Undo
                  </button>
                </li>
              )}
            </For>
          </Show>
          <Show when={canFork().ok && prompts().length}>
            <li class="quiet pad section">Fork the conversation before a message:</li>
            <For each={[...prompts()].reverse()}>
              {(m) => (
                <li class="file prompt" data-ts={m.ts}>
                  <span class="path" title={m.text}>
                    {firstLine(m.text)}
                  </span>
                  <span class="quiet">{new Date(m.ts).toLocaleTimeString()}</span>
                  <button onClick={() => void fork(m)} disabled={forking()} aria-label={`Fork before: ${firstLine(m.text, 40)}`}>
                    Fork
                  </button>
                </li>
              )}
            </For>
          </Show>
        </ul>
        <section class="review-file">
          <Show when={running()}>
            <div class="pad row">
              <span>{running()!.what}</span>
              <button onClick={() => void cancelRewind(running()!.op).catch(toast.error)}>Cancel</button>
            </div>
          </Show>
          <Show when={done()}>
            <p class={done()!.ok ? "scm-outcome ok" : "scm-outcome error"} role={done()!.ok ? "status" : "alert"}>
              {done()!.text}
            </p>
          </Show>
          <Show when={preview()} fallback={<p class="quiet pad">Choose a point to see what going back would change.</p>}>
            {(pv) => (
              <Show when={pv().p} fallback={<p class={pv().error ? "error pad" : "quiet pad"}>{pv().error ?? "Working out what would change…"}</p>}>
                {(p) => (
                  <div class="pad">
                    <Show when={p().busy}>
                      <p class="warn">{p().busy}</p>
                    </Show>
                    <Show when={p().head_moved}>
                      <p class="warn">The branch has moved on since this point.</p>
                    </Show>
                    <p>
                      Going back changes {counted(p().files.length, "file")}
                      <Show when={p().left.length}>; {p().left.length === 1 ? "1 path is" : `${p().left.length} paths are`} left as they are</Show>.
                    </p>
                    <ul class="plain">
                      <For each={p().files}>
                        {(f) => (
                          <li>
                            <span class={`status s-${f.status}`}>{f.status}</span> <code><Shown text={f.path} code /></code> <span class="quiet">{f.status === "A" ? "comes back" : f.status === "D" ? "is removed" : statusWord(f.status)}</span>
                          </li>
                        )}
                      </For>
                      <For each={p().left}>
                        {(l) => (
                          <li class="quiet">
                            <code>{l}</code> stays as it is
                          </li>
                        )}
                      </For>
                    </ul>
                    <div class="row">
                      <button class="danger" onClick={() => void restore()} disabled={!!running() || !!p().busy || !p().files.length}>
                        Go back to this point
                      </button>
                      <Show when={canFork().ok && promptOf(pv().n)}>
                        {(m) => (
                          <button data-testid="fork-point" onClick={() => void fork(m())} disabled={forking()} title={`Before: ${firstLine(m().text)}`}>
                            Fork the conversation here
                          </button>
                        )}
                      </Show>
                    </div>
                    <Show when={!canFork().ok && session()?.agent === "claude"}>
                      <p class="quiet">{(canFork() as { why: string }).why}</p>
                    </Show>
                  </div>
                )}
              </Show>
            )}
          </Show>
        </section>
      </div>
    </div>
  );
}
