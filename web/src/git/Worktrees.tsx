// The worktrees of a repository and who holds each: clear the holder of a
// session that is gone, close a worker worktree once its work is merged,
// release a session's hold (dropping a worktree it never changed).
import { For, Show, createResource, createSignal } from "solid-js";
import { sentenceOf } from "../bridge";
import type { GitRepository } from "../bridge/commands/git";
import { clearHolder, closeWorktree, readHolder, releaseWorktree } from "./commands";
import { confirm } from "../ui/dialog";

type Worktree = GitRepository["worktrees"][number];

export function Worktrees(props: { worktrees: Worktree[]; host?: string; onChanged: () => void }) {
  return (
    <ul class="plain worktrees">
      <For each={props.worktrees}>{(w) => <WorktreeRow w={w} host={props.host} onChanged={props.onChanged} />}</For>
    </ul>
  );
}

function WorktreeRow(props: { w: Worktree; host?: string; onChanged: () => void }) {
  const at = () => ({ path: props.w.path, ...(props.host ? { host: props.host } : {}) });
  const [holder, { refetch }] = createResource(() => props.w.path, () => readHolder(at()));
  const [outcome, setOutcome] = createSignal<{ ok: boolean; text: string } | null>(null);
  const act = async (f: () => Promise<string>) => {
    setOutcome(null);
    try {
      setOutcome({ ok: true, text: await f() });
      props.onChanged();
    } catch (error) {
      setOutcome({ ok: false, text: sentenceOf(error) });
    } finally {
      void refetch();
    }
  };
  const clear = async () => {
    const h = holder()!.holder;
    if (!(await confirm({ title: `Clear ${h.name || "the holder"} from this worktree?`, body: "Do this only when that session is gone; the worktree is free for another session afterwards.", confirmLabel: "Clear" }))) return;
    await act(async () => {
      await clearHolder(at(), h.session, h.at);
      return "The holder was cleared.";
    });
  };
  const close = async () => {
    const h = holder()!.holder;
    if (!(await confirm({ title: "Close this worker worktree?", body: "It is removed once its work is merged into the base line; otherwise it is kept and the reason is shown.", confirmLabel: "Close" }))) return;
    await act(async () => {
      const c = await closeWorktree(at(), h.session);
      return c.removed ? `Removed the worktree of ${c.branch}.` : c.kept ? `Kept: ${c.kept}` : "Nothing was done.";
    });
  };
  const release = async (drop: boolean) => {
    const h = holder()!.holder;
    await act(async () => {
      const dropped = await releaseWorktree(at(), h.session, drop);
      return dropped ? "Released, and the unchanged worktree was dropped." : "Released.";
    });
  };
  return (
    <li class="worktree">
      <div class="row">
        <code title={props.w.path}>{props.w.path}</code>
        <span class="quiet">
          {props.w.branch ?? (props.w.detached ? "detached" : "")}
          {props.w.locked ? " · locked" : ""}
          {props.w.prunable ? " · gone" : ""}
        </span>
      </div>
      <Show when={holder.error}>
        <div class="quiet">{sentenceOf(holder.error)}</div>
      </Show>
      <Show when={holder()}>
        {(v) => (
          <div class="row holder">
            <span>
              Held by <strong>{v().holder.name || v().holder.session}</strong>
              <span class="quiet"> · {v().here ? "runs here" : v().holder.state}</span>
            </span>
            <span class="grow" />
            <button class="ghost small" disabled={!!v().refused} title={v().refused ?? "Clear the holder"} onClick={() => void clear()}>
              Clear
            </button>
            <button class="ghost small" onClick={() => void release(false)} title="Give the worktree back">
              Release
            </button>
            <button class="ghost small" onClick={() => void release(true)} title="Give it back and drop it if the session never changed it">
              Release and drop
            </button>
            <button class="ghost small" onClick={() => void close()} title="Remove it once its work is merged">
              Close
            </button>
          </div>
        )}
      </Show>
      <Show when={outcome()}>
        <div class={outcome()!.ok ? "quiet" : "error"} role={outcome()!.ok ? "status" : "alert"}>
          {outcome()!.text}
        </div>
      </Show>
    </li>
  );
}
