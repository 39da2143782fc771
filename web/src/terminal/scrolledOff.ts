// Which leading bytes of a run a terminal with no scrollback need not parse:
// plain lines that later lines push off its screen before anything else comes.
//
// A run is "plain" while it holds only printable text (ASCII, or UTF-8 that
// decodes to U+00A0 and above), CR, LF, TAB and complete SGRs. None of these
// moves the cursor up, changes a mode, the scroll region, the charset or the
// title; only the SGRs change what later bytes meet (the pen). So when, after
// a CR LF, the plain run goes on for more than twice the screen's height in
// line feeds, whatever the screen held at that CR LF has scrolled off
// (at most rows-1 line feeds reach the bottom, rows more scroll every row
// out, and the rows the cursor was moved onto scroll out too), and the
// cursor ends on the bottom row either way. What the screen shows then,
// where the cursor is and the pen it draws with depend only on the bytes
// after that CR LF and on the pen before it.
//
// That holds only for a terminal whose scroll region is the whole screen,
// whose parser is between sequences, and with no scrollback: the caller
// checks those.

export interface Skip {
  // The parse goes on from here (just after a CR LF).
  from: number;
  // The SGRs before `from` that still set the pen: from the last one that
  // resets it, in order, as [start, end) ranges.
  pen: [number, number][];
}

// Less than this is not worth skipping (the scan itself costs a little).
const WORTH = 4096;

// For a screen of `rows` rows: where in `data` the parse may start, or null
// when no leading part of it can be left out.
export function scrolledOff(data: Uint8Array, rows: number): Skip | null {
  const n = data.length;
  if (n < WORTH) return null;
  const end = plainEnd(data);
  // (lastIndexOf takes a negative start as counted from the end.)
  if (end < WORTH) return null;
  // Back from the plain run's end: the last CR LF with `need` line feeds
  // after it. Nothing is kept per line: a stream of short lines made
  // garbage enough to matter.
  const need = 2 * rows + 1;
  let feeds = 0;
  let from = -1;
  for (let i = data.lastIndexOf(0x0a, end - 1); i > 0; i = data.lastIndexOf(0x0a, i - 1)) {
    if (feeds >= need && data[i - 1] === 0x0d) {
      from = i + 1;
      break;
    }
    feeds++;
  }
  if (from < WORTH) return null;
  // The SGRs before the cut, back to the last one that resets the pen: in
  // the plain run every ESC begins one.
  const pen: [number, number][] = [];
  for (let e = data.lastIndexOf(0x1b, from - 1); e >= 0; e = e > 0 ? data.lastIndexOf(0x1b, e - 1) : -1) {
    const m = data.indexOf(0x6d, e + 2);
    pen.push([e, m + 1]);
    if (resets(data, e + 2, m)) break;
  }
  return { from, pen: pen.reverse() };
}

// Where the plain run at the start of `data` ends.
function plainEnd(data: Uint8Array): number {
  const n = data.length;
  let i = 0;
  while (i < n) {
    const b = data[i]!;
    if ((b >= 0x20 && b < 0x7f) || b === 0x0d || b === 0x0a || b === 0x09) {
      i++;
    } else if (b === 0x1b) {
      if (i + 1 >= n || data[i + 1] !== 0x5b) break;
      let j = i + 2;
      while (j < n) {
        const c = data[j]!;
        if ((c >= 0x30 && c <= 0x39) || c === 0x3b || c === 0x3a) j++;
        else break;
      }
      if (j >= n || data[j] !== 0x6d) break;
      i = j + 1;
    } else if (b >= 0xc2 && b <= 0xf4) {
      const len = utf8Length(data, i);
      if (!len) break;
      i += len;
    } else {
      break;
    }
  }
  return i;
}

// Whether an SGR's parameters (bytes [from, to)) reset the pen before
// anything else: none, "0", or "0;" followed by more.
function resets(data: Uint8Array, from: number, to: number): boolean {
  if (from === to) return true;
  if (data[from] !== 0x30) return false;
  return from + 1 === to || data[from + 1] === 0x3b;
}

// The length of the well-formed UTF-8 sequence at `i` when it decodes to
// U+00A0 or above (below that it is a C1 control), else 0 (also when it is
// cut off at the run's end).
function utf8Length(data: Uint8Array, i: number): number {
  const b = data[i]!;
  const len = b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  if (i + len > data.length) return 0;
  for (let k = 1; k < len; k++) if ((data[i + k]! & 0xc0) !== 0x80) return 0;
  const c = data[i + 1]!;
  if (b === 0xc2 && c < 0xa0) return 0;
  if (b === 0xe0 && c < 0xa0) return 0; // overlong
  if (b === 0xed && c > 0x9f) return 0; // surrogates
  if (b === 0xf0 && c < 0x90) return 0; // overlong
  if (b === 0xf4 && c > 0x8f) return 0; // above U+10FFFF
  return len;
}
