// The diff's editor parts, loaded on demand (a chunk of its own): CodeMirror
// and its merge view, with a language mode chosen by the file's extension.
import "../idle";
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView, lineNumbers } from "@codemirror/view";
import { MergeView, unifiedMergeView } from "@codemirror/merge";
import { defaultHighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { language } from "../languages";
import { lineFirstDiff } from "./changes";

const diffConfig = { override: lineFirstDiff };

const theme = EditorView.theme({
  "&": { height: "100%", fontSize: "12px" },
  ".cm-scroller": { fontFamily: "var(--mono)" },
  ".cm-content": { caretColor: "transparent" },
});

export interface DiffHandle {
  destroy(): void;
}

// Draws a small diff once where it cannot be seen, then drops it: the
// editor's style sheets restyle the page, and its code runs and lays out for
// the first time, here rather than in the frame of the first real diff.
export async function warm(): Promise<void> {
  const box = document.createElement("div");
  box.setAttribute("aria-hidden", "true");
  box.style.cssText = "position: fixed; left: -10000px; top: 0; width: 480px; height: 120px; overflow: hidden; contain: strict; visibility: hidden;";
  document.body.appendChild(box);
  const handle = await mountDiff(box, "warm.txt", "one\ntwo\nthree\n", "one\n2\nthree\n", "unified");
  // Its frame, or a moment when the page draws none (hidden).
  await new Promise<void>((resolve) => {
    requestAnimationFrame(() => resolve());
    setTimeout(resolve, 200);
  });
  handle.destroy();
  box.remove();
}

// Shows `before` against `after` in `parent`, read-only.
export async function mountDiff(
  parent: HTMLElement,
  path: string,
  before: string,
  after: string,
  mode: "split" | "unified",
): Promise<DiffHandle> {
  const lang = await language(path);
  const common: Extension[] = [
    lineNumbers(),
    syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
    EditorState.readOnly.of(true),
    EditorView.editable.of(false),
    theme,
    ...lang,
  ];
  if (mode === "split") {
    const view = new MergeView({
      a: { doc: before, extensions: common },
      b: { doc: after, extensions: common },
      parent,
      collapseUnchanged: { margin: 3, minSize: 6 },
      gutter: true,
      diffConfig,
    });
    return { destroy: () => view.destroy() };
  }
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: after,
      extensions: [...common, unifiedMergeView({ original: before, mergeControls: false, collapseUnchanged: { margin: 3, minSize: 6 }, diffConfig })],
    }),
  });
  return { destroy: () => view.destroy() };
}
