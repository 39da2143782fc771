// Text an agent chose, drawn for the person to approve or judge: every
// character that draws nothing, draws as something else, or moves the text
// around it is drawn as its code point instead, so what the person reads is
// what runs.
//
// Marked: control characters (C0, DEL, C1), format characters (the bidi
// embeddings, overrides and isolates, zero-width joiners and spaces, the word
// joiner, the byte-order mark, tags), line and paragraph separators, lone
// surrogates, every default-ignorable code point (variation selectors,
// fillers, the soft hyphen) and the spaces that look like a plain space but
// are not one to a shell. A line feed stays a line break where the text is
// drawn in lines, and a tab stays a tab there; on a one-line surface both
// are marked too, as nothing else would show them.

const HIDDEN = /[\p{Cc}\p{Cf}\p{Cs}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]/u;

export const HIDDEN_WARNING = "This command holds hidden or reordering characters.";

export interface ShownOptions {
  // Drawn in lines (a block): line feeds and tabs are the text's own layout.
  lines?: boolean;
}

export interface Piece {
  text: string;
  mark?: true;
}

// "⟨U+202E⟩" for one code point.
export function markOf(ch: string): string {
  return `⟨U+${ch.codePointAt(0)!.toString(16).toUpperCase().padStart(4, "0")}⟩`;
}

function hidden(ch: string, opts?: ShownOptions): boolean {
  if (opts?.lines && (ch === "\n" || ch === "\t")) return false;
  return HIDDEN.test(ch);
}

// The text as runs of plain text and marks, in the text's own order.
export function shownPieces(text: string, opts?: ShownOptions): Piece[] {
  const out: Piece[] = [];
  let plain = "";
  for (const ch of text) {
    if (!hidden(ch, opts)) {
      plain += ch;
      continue;
    }
    if (plain) out.push({ text: plain });
    plain = "";
    out.push({ text: markOf(ch), mark: true });
  }
  if (plain) out.push({ text: plain });
  return out;
}

// The text with its marks, as one string: for surfaces that take no markup
// (a desktop notification, a title attribute, a confirmation's sentence).
export function shownText(text: string, opts?: ShownOptions): string {
  return shownPieces(text, opts)
    .map((p) => p.text)
    .join("");
}

// Whether any character of the text gets a mark.
export function hasHidden(text: string, opts?: ShownOptions): boolean {
  for (const ch of text) if (hidden(ch, opts)) return true;
  return false;
}

// A long text as the lines a card draws: runs of three or more blank lines
// become one line that says how many there are, so a run can neither push
// the rest out of sight nor vanish. `budget` counts drawn rows (a line wraps
// every `width` characters); what does not fit is left for "more below".
export interface Folded {
  lines: { text: string; blank?: number }[];
  hiddenLines: number; // source lines not wholly drawn
  whole: boolean;
}

export function foldLines(text: string, budget = 24, width = 100): Folded {
  const src = text.split("\n");
  const drawn: { text: string; blank?: number; from: number; to: number }[] = [];
  for (let i = 0; i < src.length; ) {
    if (src[i] === "" && i + 2 < src.length && src[i + 1] === "" && src[i + 2] === "") {
      let j = i;
      while (j < src.length && src[j] === "") j++;
      drawn.push({ text: "", blank: j - i, from: i, to: j });
      i = j;
    } else {
      drawn.push({ text: src[i]!, from: i, to: i + 1 });
      i++;
    }
  }
  const lines: Folded["lines"] = [];
  let rows = 0;
  for (const d of drawn) {
    const need = Math.max(1, Math.ceil([...d.text].length / width));
    if (rows + need > budget) {
      const room = budget - rows;
      // A line that starts the card is drawn as far as it fits, not left out:
      // the first thing the person reads is never blank.
      if (room > 0) lines.push({ text: [...d.text].slice(0, room * width).join("") });
      return { lines, hiddenLines: src.length - d.from, whole: false };
    }
    rows += need;
    lines.push(d.blank ? { text: "", blank: d.blank } : { text: d.text });
  }
  return { lines, hiddenLines: 0, whole: true };
}
