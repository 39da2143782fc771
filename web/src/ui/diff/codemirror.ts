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

// Puts the editor's style sheets in the document ahead of the first diff,
// with a view never shown: the sheets restyle the whole page once, while it
// is still small and waiting, rather than in the frame of the first diff.
export function warm(): void {
  const view = new EditorView({
    state: EditorState.create({
      extensions: [lineNumbers(), syntaxHighlighting(defaultHighlightStyle, { fallback: true }), theme, unifiedMergeView({ original: "", mergeControls: false, diffConfig })],
    }),
  });
  view.destroy();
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
