// The diff's editor parts, loaded on demand (a chunk of its own): CodeMirror
// and its merge view, with a language mode chosen by the file's extension.
import { EditorState, type Extension } from "@codemirror/state";
import { EditorView, lineNumbers } from "@codemirror/view";
import { MergeView, unifiedMergeView } from "@codemirror/merge";
import { defaultHighlightStyle, syntaxHighlighting } from "@codemirror/language";

async function language(path: string): Promise<Extension[]> {
  const ext = path.slice(path.lastIndexOf(".") + 1).toLowerCase();
  switch (ext) {
    case "ts":
    case "tsx":
    case "js":
    case "jsx":
    case "mjs":
    case "cjs":
      return [(await import("@codemirror/lang-javascript")).javascript({ typescript: ext.startsWith("ts"), jsx: ext.endsWith("x") })];
    case "rs":
      return [(await import("@codemirror/lang-rust")).rust()];
    case "py":
      return [(await import("@codemirror/lang-python")).python()];
    case "json":
      return [(await import("@codemirror/lang-json")).json()];
    case "md":
      return [(await import("@codemirror/lang-markdown")).markdown()];
    case "css":
      return [(await import("@codemirror/lang-css")).css()];
    case "html":
      return [(await import("@codemirror/lang-html")).html()];
    case "c":
    case "h":
    case "cc":
    case "cpp":
    case "hpp":
      return [(await import("@codemirror/lang-cpp")).cpp()];
    case "yml":
    case "yaml":
      return [(await import("@codemirror/lang-yaml")).yaml()];
    default:
      return [];
  }
}

const theme = EditorView.theme({
  "&": { height: "100%", fontSize: "12px" },
  ".cm-scroller": { fontFamily: "var(--mono)" },
  ".cm-content": { caretColor: "transparent" },
});

export interface DiffHandle {
  destroy(): void;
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
    });
    return { destroy: () => view.destroy() };
  }
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: after,
      extensions: [...common, unifiedMergeView({ original: before, mergeControls: false, collapseUnchanged: { margin: 3, minSize: 6 } })],
    }),
  });
  return { destroy: () => view.destroy() };
}
