// The editor's diff, line first: its own character diff gives up past a few
// thousand characters between the first and the last change, and then marks
// unchanged lines as changed. Lines are matched first (as for large files),
// and only each run of changed lines is diffed by character, where that is
// small enough to be exact.
import { Change, diff } from "@codemirror/merge";
import { lineDiff, splitLines } from "./lines";

const REFINED = 4_000; // characters a side of one run, at most, diffed by character

function starts(lines: readonly string[]): number[] {
  const out = new Array<number>(lines.length);
  let at = 0;
  for (let i = 0; i < lines.length; i++) {
    out[i] = at;
    at += lines[i]!.length + 1;
  }
  return out;
}

// A last line without its newline differs from the same line with one.
function keys(text: string, lines: readonly string[]): readonly string[] {
  if (!lines.length || text.endsWith("\n")) return lines;
  const out = lines.slice();
  out[out.length - 1] += "\u0000";
  return out;
}

export function lineFirstDiff(a: string, b: string): Change[] {
  const la = splitLines(a);
  const lb = splitLines(b);
  const sa = starts(la);
  const sb = starts(lb);
  const posA = (i: number) => (i < la.length ? sa[i]! : a.length);
  const posB = (i: number) => (i < lb.length ? sb[i]! : b.length);
  const out: Change[] = [];
  const run = (a0: number, a1: number, b0: number, b1: number) => {
    if (a0 === a1 && b0 === b1) return;
    const fromA = posA(a0);
    const toA = posA(a1);
    const fromB = posB(b0);
    const toB = posB(b1);
    if (toA - fromA > REFINED || toB - fromB > REFINED) {
      out.push(new Change(fromA, toA, fromB, toB));
      return;
    }
    for (const c of diff(a.slice(fromA, toA), b.slice(fromB, toB), { scanLimit: 500 })) out.push(new Change(c.fromA + fromA, c.toA + fromA, c.fromB + fromB, c.toB + fromB));
  };
  let ca = 0;
  let cb = 0;
  let a0 = 0;
  let b0 = 0;
  for (const op of lineDiff(keys(a, la), keys(b, lb))) {
    if (op.kind === "same") {
      run(a0, ca, b0, cb);
      ca = op.a + 1;
      cb = op.b + 1;
      a0 = ca;
      b0 = cb;
    } else if (op.kind === "del") ca = op.a + 1;
    else cb = op.b + 1;
  }
  run(a0, la.length, b0, lb.length);
  return out;
}
