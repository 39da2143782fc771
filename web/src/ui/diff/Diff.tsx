// One file's diff, before against after, side by side or unified; the editor
// chunk loads the first time a diff is shown. A newer diff replaces an older
// one only once it is built, so switching files never flashes empty. A large
// file is shown as a virtual list of lines instead (both compare lines first).
import { Show, createEffect, onCleanup } from "solid-js";
import type { DiffHandle } from "./codemirror";
import { BigDiff } from "./BigDiff";
import "./diff.css";

// Past this many characters on a side, the file is shown as the large
// file's line list: the editor holding and marking both whole sides of it
// takes the page's thread for too long.
export const LARGE = 30_000;
export const isLarge = (before: string, after: string) => before.length > LARGE || after.length > LARGE;

// The editor's code, fetched and run ahead while a view about to show diffs
// waits on the native side (`waiting`), after the view's own first frame, one
// chunk a task, then its style sheets: no task of it runs long, and the first
// diff adds none of it to the frame that shows it. Once the wait is over the
// rest is left to the first diff, so none of it lands in the frame that
// shows what came.
export function prefetchDiffEditor(waiting: () => boolean): void {
  if (typeof requestAnimationFrame === "undefined") return;
  const next = () => new Promise<void>((resolve, reject) => setTimeout(() => (waiting() ? resolve() : reject(new Error("no longer waiting"))), 0));
  requestAnimationFrame(() => {
    void next()
      .then(() => import("@codemirror/state"))
      .then(next)
      .then(() => import("@codemirror/view"))
      .then(next)
      .then(() => import("./codemirror"))
      .then(async (cm) => {
        await next();
        cm.warm();
      })
      .catch(() => {});
  });
}

export function Diff(props: { path: string; before: string; after: string; mode: "split" | "unified" }) {
  return (
    <Show when={!isLarge(props.before, props.after)} fallback={<BigDiff before={props.before} after={props.after} mode={props.mode} />}>
      <EditorDiff path={props.path} before={props.before} after={props.after} mode={props.mode} />
    </Show>
  );
}

function EditorDiff(props: { path: string; before: string; after: string; mode: "split" | "unified" }) {
  let host!: HTMLDivElement;
  let shown: { handle: DiffHandle; box: HTMLElement } | undefined;
  let generation = 0;
  createEffect(() => {
    const { path, before, after, mode } = props;
    const mine = ++generation;
    void import("./codemirror").then(async (cm) => {
      const box = document.createElement("div");
      box.className = "diff-box";
      box.hidden = true;
      host.appendChild(box);
      const handle = await cm.mountDiff(box, path, before, after, mode);
      if (mine !== generation) {
        handle.destroy();
        box.remove();
        return;
      }
      shown?.handle.destroy();
      shown?.box.remove();
      box.hidden = false;
      shown = { handle, box };
    });
  });
  onCleanup(() => {
    generation++;
    shown?.handle.destroy();
  });
  return <div class="diff" ref={host} data-testid="diff" />;
}
