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

// The editor's code, run one chunk a task, then a small diff drawn once out
// of sight: a chunk's module code, the editor's style sheets and its first
// layout each cost a long stretch of the page's thread when run cold, and
// together in the task that shows the first diff they took over 100 ms. Both
// a view about to show diffs and the first diff itself wait on the same
// steps, so whichever comes first starts them and no step runs twice.
let editor: Promise<typeof import("./codemirror")> | undefined;
const task = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

export function loadDiffEditor(): Promise<typeof import("./codemirror")> {
  if (!editor) {
    editor = (async () => {
      await task();
      await import("@codemirror/state");
      await task();
      await import("@codemirror/view");
      await task();
      const cm = await import("./codemirror");
      await task();
      await cm.warm();
      await task();
      return cm;
    })();
    // A chunk that failed to load may load on the next diff.
    editor.catch(() => (editor = undefined));
  }
  return editor;
}

// Started in a task of its own, not on the next frame: a view that asks
// while it waits on its data (the review, for its list) gets the chunks
// run in that wait. The engine held a frame callback asked for then until
// the list was drawn, so the chunks ran while the list was being scrolled.
export function prefetchDiffEditor(): void {
  setTimeout(() => void loadDiffEditor().catch(() => {}), 0);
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
    void loadDiffEditor().then(async (cm) => {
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
