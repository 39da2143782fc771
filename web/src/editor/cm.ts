// The editor's CodeMirror, loaded on demand (with the first file opened).
import "../ui/idle";
import { Compartment, EditorSelection, EditorState, type Extension } from "@codemirror/state";
import { EditorView, keymap, lineNumbers, highlightActiveLine, drawSelection } from "@codemirror/view";
import { defaultKeymap, history, historyKeymap, indentWithTab } from "@codemirror/commands";
import { LanguageSupport, bracketMatching, defaultHighlightStyle, indentOnInput, indentUnit, syntaxHighlighting } from "@codemirror/language";
import { highlightSelectionMatches, searchKeymap } from "@codemirror/search";
import { language } from "../ui/languages";
import { type HeldText, heldText } from "./heldText";
import { LATER_SYNTAX, laterSyntax } from "./laterSyntax";
import { windowHighlighting } from "./windowHighlight";
import { keepStillMoves } from "./stillPointer";

export interface Mounted {
  view: EditorView;
  held: HeldText;
  text(): string;
  setText(text: string): void;
  goToLine(line: number): void;
  destroy(): void;
}

const theme = EditorView.theme({
  "&": { height: "100%", fontSize: "13px" },
  ".cm-scroller": { fontFamily: "var(--mono)" },
});

// The name a language server knows the file's language by: a large file's
// editor has no language yet when its server hears of it.
export async function languageId(path: string): Promise<string | undefined> {
  const lang = (await language(path))[0];
  return lang instanceof LanguageSupport ? lang.language.name : undefined;
}

export async function mountEditor(
  parent: HTMLElement,
  path: string,
  text: string,
  options: { readonly: boolean; indent?: string; onChange: () => void; onSave: () => void; extra?: Extension[] },
): Promise<Mounted> {
  const lang = await language(path);
  // A large file's language comes once its parse is done (see laterSyntax).
  const slot = new Compartment();
  const later = text.length > LATER_SYNTAX && lang.length === 1 && lang[0] instanceof LanguageSupport ? lang[0] : null;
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
        later ? windowHighlighting(defaultHighlightStyle) : syntaxHighlighting(defaultHighlightStyle, { fallback: true }),
        keymap.of([{ key: "Mod-s", preventDefault: true, run: () => (options.onSave(), true) }, indentWithTab, ...defaultKeymap, ...historyKeymap, ...searchKeymap]),
        EditorState.readOnly.of(options.readonly),
        // The text box is named for its file, as a screen reader says it.
        EditorView.contentAttributes.of({ "aria-label": `${options.readonly ? "Read-only text" : "Text"} of ${path.split("/").pop() || path}` }),
        // The file's own indent, so new lines match the ones around them.
        indentUnit.of(options.indent ?? "  "),
        EditorView.updateListener.of((u) => {
          if (u.docChanged) options.onChange();
        }),
        theme,
        later ? [slot.of([]), laterSyntax(later, slot, text)] : lang,
        ...(options.extra ?? []),
      ],
    }),
  });
  const still = keepStillMoves(parent);
  const held = heldText(() => view.state.doc, text);
  return {
    view,
    held,
    text: () => held.text(),
    setText: (t) => {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: t } });
      held.replaced(t);
    },
    goToLine: (line) => {
      const doc = view.state.doc;
      const at = doc.line(Math.min(Math.max(1, line), doc.lines)).from;
      view.dispatch({ selection: EditorSelection.cursor(at), effects: EditorView.scrollIntoView(at, { y: "center" }) });
      view.focus();
    },
    destroy: () => {
      still();
      view.destroy();
    },
  };
}
