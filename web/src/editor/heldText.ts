// The editor's text as the store asks for it: its length, the whole text
// when it has to be read (a save, a conflict), and whether it is still a
// saved text. That last one is asked after every pause in typing: building a
// 5 MB string to compare each time is what made typing in a large file slow.
// CodeMirror's documents share their untouched parts, so comparing with the
// document a saved text was read from walks only what changed since.
import type { Text } from "@codemirror/state";
import type { Held } from "./model";

export interface HeldText extends Held {
  same(saved: string): boolean;
  // After the editor's whole text was put in from `text`.
  replaced(text: string): void;
}

export function heldText(doc: () => Text, initial: string): HeldText {
  // A text and the document that holds exactly it. The editor turns "\r\n"
  // and "\r" into its own line breaks, so a text with them is no such pair.
  let known: { text: string; doc: Text } | null = null;
  const know = (text: string, d: Text) => {
    known = text.includes("\r") ? null : { text, doc: d };
  };
  know(initial, doc());
  return {
    get length() {
      return doc().length;
    },
    text() {
      const d = doc();
      const t = d.toString();
      known = { text: t, doc: d };
      return t;
    },
    same(saved) {
      const d = doc();
      // `===` is a pointer check for the same string, as a saved text is.
      if (known && known.text === saved) return d.eq(known.doc);
      return d.length === saved.length && d.toString() === saved;
    },
    replaced(text) {
      know(text, doc());
    },
  };
}
