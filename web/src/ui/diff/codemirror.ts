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
  // The merge view marks folded lines with "⦚", which neither the page's
  // fonts nor a desktop's usual ones draw: it showed as a missing glyph.
  ".cm-collapsedLines:before, .cm-collapsedLines:after": { content: '"…"' },
});

export interface DiffHandle {
  destroy(): void;
}

// Readies the editor for the first real diff, a step a frame: its style
// sheets first (they restyle the whole page), with a view never shown; then a
// small diff drawn where it cannot be seen, so its code runs and lays out for
// the first time here. Together, and in the frame of the first diff, they
// held the page's thread for over 100 ms.
export async function warm(): Promise<void> {
  const frame = () =>
    new Promise<void>((resolve) => {
      requestAnimationFrame(() => setTimeout(resolve, 0));
      // A hidden page draws no frames.
      setTimeout(resolve, 200);
    });
  new EditorView({
    state: EditorState.create({
      extensions: [lineNumbers(), syntaxHighlighting(defaultHighlightStyle, { fallback: true }), theme, unifiedMergeView({ original: "", mergeControls: false, diffConfig })],
    }),
  }).destroy();
  await frame();
  const box = document.createElement("div");
  box.setAttribute("aria-hidden", "true");
  box.style.cssText = "position: fixed; left: -10000px; top: 0; width: 480px; height: 120px; overflow: hidden; contain: strict; visibility: hidden;";
  document.body.appendChild(box);
  const handle = await mountDiff(box, "warm.txt", "one\ntwo\nthree\n", "one\n2\nthree\n", "unified");
  await frame();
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
  const file = path.split("/").pop() || path;
  // Not editable, the text is still a stop on the Tab path, named, so that
  // the keys scroll it and a screen reader reads it.
  const named = (label: string) => EditorView.contentAttributes.of({ "aria-label": label, "aria-readonly": "true", tabindex: "0" });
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
      a: { doc: before, extensions: [...common, named(`${file} before the changes`)] },
      b: { doc: after, extensions: [...common, named(`${file} with the changes`)] },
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
      extensions: [...common, named(`Changes to ${file}`), unifiedMergeView({ original: before, mergeControls: false, collapseUnchanged: { margin: 3, minSize: 6 }, diffConfig })],
    }),
  });
  return { destroy: () => view.destroy() };
}
