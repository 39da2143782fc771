// Text an agent chose, drawn for the person to approve or judge: every
// character that draws nothing, draws as something else, or moves the text
// around it is drawn as its code point instead, so what the person reads is
// what runs.
//
// Marked: control characters (C0, DEL, C1), format characters (the bidi
// embeddings, overrides and isolates, zero-width joiners and spaces, the word
// joiner, the byte-order mark, tags), line and paragraph separators, lone
// surrogates, every default-ignorable code point (variation selectors,
// fillers, the soft hyphen), the spaces that look like a plain space but
// are not one to a shell, the code points that draw no ink (INKLESS), and
// private-use and unassigned code points, whose look depends on a font the
// page cannot see into. A line feed stays a line break where the text is
// drawn in lines, and a tab stays a tab there; on a one-line surface both
// are marked too, as nothing else would show them.
//
// Names that mix scripts (a Cyrillic "і" in "gіthub.com", a folder "аpi")
// have their odd letters marked as well, as browsers show such domain names
// by their code points.

const HIDDEN = /[\p{Cc}\p{Cf}\p{Cs}\p{Co}\p{Cn}\p{Zl}\p{Zp}\p{Default_Ignorable_Code_Point}\u00a0\u1680\u2000-\u200a\u202f\u205f\u3000]/u;

// Code points that draw no ink in the card's fonts, whatever their class:
// blanks that are letters or symbols to Unicode, the object replacement, and
// the invisible characters the terminal's status reports drop. Most of the
// last are format or default-ignorable characters already; they stand here
// whole so the table is the one list to read.
export const INKLESS: readonly (readonly [number, number])[] = [
  [0x00ad, 0x00ad], // soft hyphen
  [0x034f, 0x034f], // combining grapheme joiner
  [0x0600, 0x0605], // Arabic number signs
  [0x061c, 0x061c], // Arabic letter mark
  [0x06dd, 0x06dd], // Arabic end of ayah
  [0x070f, 0x070f], // Syriac abbreviation mark
  [0x0890, 0x0891], // Arabic pound and piastre marks above
  [0x08e2, 0x08e2], // Arabic disputed end of ayah
  [0x115f, 0x1160], // Hangul choseong and jungseong fillers
  [0x17b4, 0x17b5], // Khmer inherent vowels
  [0x180b, 0x180f], // Mongolian variation selectors and vowel separator
  [0x200b, 0x200f], // zero-width space, joiners, direction marks
  [0x202a, 0x202e], // direction embeddings and overrides
  [0x2060, 0x206f], // word joiner, invisible operators, isolates
  [0x2800, 0x2800], // Braille pattern blank
  [0x303f, 0x303f], // ideographic half fill space
  [0x3164, 0x3164], // Hangul filler
  [0xfe00, 0xfe0f], // variation selectors
  [0xfeff, 0xfeff], // byte-order mark
  [0xffa0, 0xffa0], // halfwidth Hangul filler
  [0xfff9, 0xfffb], // interlinear annotation marks
  [0xfffc, 0xfffc], // object replacement character
  [0x110bd, 0x110bd], // Kaithi number sign
  [0x110cd, 0x110cd], // Kaithi number sign above
  [0x13430, 0x1343f], // Egyptian hieroglyph format controls
  [0x1bca0, 0x1bca3], // shorthand format controls
  [0x1d159, 0x1d159], // musical null notehead
  [0x1d173, 0x1d17a], // musical formatting controls
  [0xe0000, 0xe007f], // tags
  [0xe0100, 0xe01ef], // variation selectors supplement
];

function inkless(cp: number): boolean {
  for (const [lo, hi] of INKLESS) if (cp >= lo && cp <= hi) return true;
  return false;
}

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
  return HIDDEN.test(ch) || inkless(ch.codePointAt(0)!);
}

// ---- names that mix scripts ---------------------------------------------------

// The scripts a name's letters are told by; letters of any other script
// count as one "other".
const SCRIPTS: [string, RegExp][] = [
  ["Latin", /\p{Script=Latin}/u],
  ["Cyrillic", /\p{Script=Cyrillic}/u],
  ["Greek", /\p{Script=Greek}/u],
  ["Armenian", /\p{Script=Armenian}/u],
  ["Cherokee", /\p{Script=Cherokee}/u],
  ["Georgian", /\p{Script=Georgian}/u],
  ["Han", /\p{Script=Han}/u],
  ["Hiragana", /\p{Script=Hiragana}/u],
  ["Katakana", /\p{Script=Katakana}/u],
  ["Hangul", /\p{Script=Hangul}/u],
  ["Bopomofo", /\p{Script=Bopomofo}/u],
];

function scriptOf(ch: string): string | undefined {
  if (!/\p{L}/u.test(ch)) return undefined; // digits, marks, punctuation belong to none
  for (const [name, re] of SCRIPTS) if (re.test(ch)) return name;
  return "other";
}

// Scripts written together in one word, as browsers allow them in one label.
const TOGETHER = [new Set(["Latin", "Han", "Hiragana", "Katakana"]), new Set(["Latin", "Han", "Bopomofo"]), new Set(["Latin", "Han", "Hangul"])];

// Letters of Cyrillic and Greek that draw as Latin ones: a name made only of
// them reads as a Latin name.
const LOOKS_LATIN = /^[авекмнорстухѕіјԁԛԝһӏүҽАВЕКМНОРСТХЅІЈӀαορικνυτχΑΒΕΖΗΙΚΜΝΟΡΤΥΧ]+$/u;

// A name: a word with the separators of host names, addresses and paths.
const NAME_LIKE = /[./:@\\]/;

// The offsets (in code units) of the letters to mark in `text` because the
// word or name they sit in mixes scripts, or is all look-alikes of Latin.
function lookAlikes(text: string): Set<number> {
  const out = new Set<number>();
  if (/^[\x00-\x7f]*$/.test(text)) return out;
  for (const word of text.matchAll(/[^\s"'`()[\]{}<>]+/gu)) {
    const w = word[0];
    const base = word.index;
    const letters: { at: number; script: string; ch: string }[] = [];
    for (let i = 0; i < w.length; ) {
      const ch = String.fromCodePoint(w.codePointAt(i)!);
      const s = scriptOf(ch);
      if (s) letters.push({ at: base + i, script: s, ch });
      i += ch.length;
    }
    const scripts = new Set(letters.map((l) => l.script));
    if (scripts.size > 1 && !TOGETHER.some((t) => [...scripts].every((s) => t.has(s)))) {
      // The Latin letters are the ones the name pretends to; mark the rest.
      const keep = scripts.has("Latin") ? "Latin" : letters[0]!.script;
      for (const l of letters) if (l.script !== keep) out.add(l.at);
    } else if (NAME_LIKE.test(w)) {
      // A name wholly of Cyrillic or Greek look-alikes, label by label.
      for (const label of w.matchAll(/[\p{L}\p{M}]+/gu)) {
        if (!LOOKS_LATIN.test(label[0])) continue;
        for (const l of letters) if (l.at >= base + label.index && l.at < base + label.index + label[0].length) out.add(l.at);
      }
    }
  }
  return out;
}

// The text as runs of plain text and marks, in the text's own order.
export function shownPieces(text: string, opts?: ShownOptions): Piece[] {
  const out: Piece[] = [];
  const odd = lookAlikes(text);
  let plain = "";
  let at = 0;
  for (const ch of text) {
    const here = at;
    at += ch.length;
    if (!hidden(ch, opts) && !odd.has(here)) {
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
  return lookAlikes(text).size > 0;
}

// ---- folding -----------------------------------------------------------------

// How lines are drawn: the rows one takes at the card's width, and how many
// of its code points fit in some rows. The card measures its own drawing;
// where nothing is drawn (a list's one line, a test) columns stand in.
export interface Measure {
  rows(line: string): number;
  fit(line: string, rows: number): number;
}

const WIDE = /[\u1100-\u115f\u2e80-\u303e\u3041-\u33ff\u3400-\u4dbf\u4e00-\u9fff\ua000-\ua4cf\uac00-\ud7a3\uf900-\ufaff\ufe30-\ufe4f\uff00-\uff60\uffe0-\uffe6\u{1f300}-\u{1f64f}\u{1f900}-\u{1f9ff}\u{20000}-\u{3fffd}]/u;

// The columns each code point of a line takes as drawn: a mark the length of
// its text and its padding, a wide character two, a combining one none.
export function drawnColumns(line: string): number[] {
  const odd = lookAlikes(line);
  const out: number[] = [];
  let at = 0;
  let col = 0;
  for (const ch of line) {
    let w: number;
    if ((hidden(ch, { lines: true }) || odd.has(at)) && ch !== "\n") w = markOf(ch).length + 1;
    else if (ch === "\t") w = 8 - (col % 8);
    else if (/\p{M}/u.test(ch)) w = 0;
    else w = WIDE.test(ch) ? 2 : 1;
    out.push(w);
    col += w;
    at += ch.length;
  }
  return out;
}

// Rows of `width` columns.
export function columnMeasure(width = 100): Measure {
  return {
    rows: (line) => Math.max(1, Math.ceil(drawnColumns(line).reduce((a, b) => a + b, 0) / width)),
    fit: (line, rows) => {
      let used = 0;
      let n = 0;
      for (const w of drawnColumns(line)) {
        if (used + w > rows * width) break;
        used += w;
        n++;
      }
      return n;
    },
  };
}

// A long text as the lines a card draws: runs of three or more blank lines
// become one line that says how many there are, so a run can neither push
// the rest out of sight nor vanish. `budget` counts drawn rows, as `measure`
// finds them (a number: rows of that many columns); what does not fit is
// left for "more below".
export interface Folded {
  lines: { text: string; blank?: number }[];
  hiddenLines: number; // source lines not wholly drawn
  whole: boolean;
}

export function foldLines(text: string, budget = 24, measure: number | Measure = 100): Folded {
  const m = typeof measure === "number" ? columnMeasure(measure) : measure;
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
    const need = d.blank ? 1 : m.rows(d.text);
    if (rows + need > budget) {
      const room = budget - rows;
      // A line that starts the card is drawn as far as it fits, not left out:
      // the first thing the person reads is never blank.
      if (room > 0 && !d.blank) lines.push({ text: [...d.text].slice(0, m.fit(d.text, room)).join("") });
      return { lines, hiddenLines: src.length - d.from, whole: false };
    }
    rows += need;
    lines.push(d.blank ? { text: "", blank: d.blank } : { text: d.text });
  }
  return { lines, hiddenLines: 0, whole: true };
}
