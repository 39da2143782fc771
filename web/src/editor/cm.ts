// The editor's CodeMirror, loaded on demand (with the first file opened).
import "../ui/idle";
import { EditorSelection, EditorState, type Extension } from "@codemirror/state";
import { EditorView, keymap, lineNumbers, highlightActiveLine, drawSelection } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { bracketMatching, defaultHighlightStyle, indentOnInput, indentUnit, syntaxHighlighting } from "@codemirror/language";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import { language } from "../ui/languages";

export interface Mounted {
  view: EditorView;
  text(): string;
  setText(text: string): void;
  goToLine(line: number): void;
  destroy(): void;
}

const theme = EditorView.theme({
  "&": { height: "100%", fontSize: "13px" },
  ".cm-scroller": { fontFamily: "var(--mono)" },
});

export async function mountEditor(
  parent: HTMLElement,
  path: string,
  text: string,
  options: { readonly: boolean; indent?: string; onChange: () => void; onSave: () => void; extra?: Extension[] },
): Promise<Mounted> {
  const lang = await language(path);
  const view = new EditorView({
    parent,
    state: EditorState.create({
      doc: text,
      extensions: [
        lineNumbers(),
        history(),
        drawSelection(),
        highlightActiveLine(),
        indentOnInput(),
        bracketMatching(),
        highlightSelectionMatches(),
        syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
        keymap.of([{ key: "Mod-s", preventDefault: true, run: () => (options.onSave(), true) }, indentWithTab, ...defaultKeymap, ...historyKeymap, ...searchKeymap]),
        EditorState.readOnly.of(options.readonly),
        // The file's own indent, so new lines match the ones around them.
        indentUnit.of(options.indent ?? "  "),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) options.onChange();
        }),
        theme,
        ...lang,
        ...(options.extra ?? []),
      ],
    }),
  });
  return {
    view,
    text: () => view.state.doc.toString(),
    setText: (t) => view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: t } }),
    goToLine: (line) => {
      const doc = view.state.doc;
      const at = doc.line(Math.min(Math.max(1, line), doc.lines)).from;
      view.dispatch({ selection: EditorSelection.cursor(at), effects: EditorView.scrollIntoView(at, { y: "center" }) });
      view.focus();
    },
    destroy: () => view.destroy(),
  };
}
