// A line diff for files too large for the editor's character diff: common
// ends trimmed, then lines that occur once on each side anchor the match
// (their longest increasing run), and the stretches between anchors are
// diffed the same way; a stretch with no such line falls back to Myers'
// algorithm while it stays small, else counts as replaced. Then the rows a
// view shows: changed lines with some context, the rest folded.

export type Op = { kind: "same"; a: number; b: number } | { kind: "del"; a: number } | { kind: "add"; b: number };

export type Row =
  | { kind: "same"; a: number; b: number }
  | { kind: "del"; a: number }
  | { kind: "add"; b: number }
  // Unchanged lines left out: from line `a` (and `b`) on, `count` of them.
  | { kind: "fold"; a: number; b: number; count: number; key: number };

const MYERS_MAX = 4_000_000; // cells of a stretch's edit grid worth searching

export function splitLines(text: string): string[] {
  if (text === "") return [];
  const lines = text.split("\n");
  if (lines[lines.length - 1] === "") lines.pop();
  return lines;
}

// Where each line starts, as splitLines cuts them, and one entry past the
// last line: line i is text.slice(starts[i], starts[i + 1] - 1). A view reads
// only the lines it shows, instead of holding the text cut into lines.
export function lineStarts(text: string): Int32Array {
  let n = 0;
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) n++;
  const tail = text.length > 0 && !text.endsWith("\n");
  const starts = new Int32Array(n + (tail ? 1 : 0) + 1);
  let k = 1;
  for (let at = text.indexOf("\n"); at !== -1; at = text.indexOf("\n", at + 1)) starts[k++] = at + 1;
  if (tail) starts[k] = text.length + 1;
  return starts;
}

export function lineAt(text: string, starts: Int32Array, i: number): string | undefined {
  return i >= 0 && i + 1 < starts.length ? text.slice(starts[i]!, starts[i + 1]! - 1) : undefined;
}

export function lineDiff(a: readonly string[], b: readonly string[]): Op[] {
  // Lines as numbers: equal lines, equal numbers.
  const ids = new Map<string, number>();
  const id = (s: string) => {
    let v = ids.get(s);
    if (v === undefined) ids.set(s, (v = ids.size));
    return v;
  };
  const A = Int32Array.from(a, id);
  const B = Int32Array.from(b, id);
  const out: Op[] = [];
  diffRange(A, 0, A.length, B, 0, B.length, out);
  return out;
}

function diffRange(A: Int32Array, a0: number, a1: number, B: Int32Array, b0: number, b1: number, out: Op[]): void {
  while (a0 < a1 && b0 < b1 && A[a0] === B[b0]) out.push({ kind: "same", a: a0++, b: b0++ });
  let tail = 0;
  while (a1 - tail > a0 && b1 - tail > b0 && A[a1 - tail - 1] === B[b1 - tail - 1]) tail++;
  const ends: Op[] = [];
  for (let k = tail; k > 0; k--) ends.push({ kind: "same", a: a1 - k, b: b1 - k });
  a1 -= tail;
  b1 -= tail;
  if (a0 === a1 || b0 === b1) {
    for (let i = a0; i < a1; i++) out.push({ kind: "del", a: i });
    for (let j = b0; j < b1; j++) out.push({ kind: "add", b: j });
  } else {
    const anchors = uniqueAnchors(A, a0, a1, B, b0, b1);
    if (anchors.length) {
      let pa = a0;
      let pb = b0;
      for (const [i, j] of anchors) {
        diffRange(A, pa, i, B, pb, j, out);
        out.push({ kind: "same", a: i, b: j });
        pa = i + 1;
        pb = j + 1;
      }
      diffRange(A, pa, a1, B, pb, b1, out);
    } else if ((a1 - a0) * (b1 - b0) <= MYERS_MAX) myers(A, a0, a1, B, b0, b1, out);
    else {
      for (let i = a0; i < a1; i++) out.push({ kind: "del", a: i });
      for (let j = b0; j < b1; j++) out.push({ kind: "add", b: j });
    }
  }
  for (const e of ends) out.push(e);
}

// Lines found exactly once in each stretch, as [a, b] pairs, reduced to the
// longest run increasing on both sides.
function uniqueAnchors(A: Int32Array, a0: number, a1: number, B: Int32Array, b0: number, b1: number): [number, number][] {
  const inA = new Map<number, number>(); // id → index, or -1 when repeated
  for (let i = a0; i < a1; i++) inA.set(A[i]!, inA.has(A[i]!) ? -1 : i);
  const inB = new Map<number, number>();
  for (let j = b0; j < b1; j++) if (inA.has(B[j]!) && inA.get(B[j]!)! >= 0) inB.set(B[j]!, inB.has(B[j]!) ? -1 : j);
  const pairs: [number, number][] = [];
  for (let i = a0; i < a1; i++) {
    const j = inB.get(A[i]!);
    if (j !== undefined && j >= 0 && inA.get(A[i]!) === i) pairs.push([i, j]);
  }
  // Longest increasing run of b over pairs sorted by a (patience sorting).
  const tails: number[] = [];
  const prev = new Int32Array(pairs.length).fill(-1);
  for (let k = 0; k < pairs.length; k++) {
    const j = pairs[k]![1];
    let lo = 0;
    let hi = tails.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (pairs[tails[mid]!]![1] < j) lo = mid + 1;
      else hi = mid;
    }
    if (lo > 0) prev[k] = tails[lo - 1]!;
    tails[lo] = k;
  }
  const run: [number, number][] = [];
  for (let k = tails.length ? tails[tails.length - 1]! : -1; k >= 0; k = prev[k]!) run.push(pairs[k]!);
  return run.reverse();
}

// Myers' O(ND) search with the whole trace kept (the stretch is small).
function myers(A: Int32Array, a0: number, a1: number, B: Int32Array, b0: number, b1: number, out: Op[]): void {
  const n = a1 - a0;
  const m = b1 - b0;
  const max = n + m;
  const off = max + 1;
  const v = new Int32Array(2 * max + 3);
  const trace: Int32Array[] = [];
  let end = -1;
  for (let d = 0; d <= max && end < 0; d++) {
    trace.push(v.slice());
    for (let k = -d; k <= d; k += 2) {
      let x = k === -d || (k !== d && v[off + k - 1]! < v[off + k + 1]!) ? v[off + k + 1]! : v[off + k - 1]! + 1;
      let y = x - k;
      while (x < n && y < m && A[a0 + x] === B[b0 + y]) {
        x++;
        y++;
      }
      v[off + k] = x;
      if (x >= n && y >= m) {
        end = d;
        break;
      }
    }
  }
  const back: Op[] = [];
  let x = n;
  let y = m;
  for (let d = end; d > 0; d--) {
    const w = trace[d]!;
    const k = x - y;
    const down = k === -d || (k !== d && w[off + k - 1]! < w[off + k + 1]!);
    const pk = down ? k + 1 : k - 1;
    const px = w[off + pk]!;
    const py = px - pk;
    while (x > px + (down ? 0 : 1) && y > py + (down ? 1 : 0)) back.push({ kind: "same", a: a0 + --x, b: b0 + --y });
    if (down) back.push({ kind: "add", b: b0 + --y });
    else back.push({ kind: "del", a: a0 + --x });
  }
  while (x > 0 && y > 0) back.push({ kind: "same", a: a0 + --x, b: b0 + --y });
  for (let k = back.length - 1; k >= 0; k--) out.push(back[k]!);
}

// The rows to show: every change with `context` unchanged lines around it;
// longer unchanged stretches become one fold (unless `open` holds its key,
// the stretch's first line in the old side).
export function rows(ops: readonly Op[], context = 3, open: ReadonlySet<number> = new Set()): Row[] {
  const out: Row[] = [];
  let i = 0;
  while (i < ops.length) {
    if (ops[i]!.kind !== "same") {
      out.push(ops[i++] as Row);
      continue;
    }
    let j = i;
    while (j < ops.length && ops[j]!.kind === "same") j++;
    const first = i === 0;
    const last = j === ops.length;
    const keepHead = first ? 0 : context;
    const keepTail = last ? 0 : context;
    const start = ops[i] as { a: number; b: number };
    if (j - i > keepHead + keepTail + 1 && !open.has(start.a)) {
      for (let k = i; k < i + keepHead; k++) out.push(ops[k] as Row);
      const from = ops[i + keepHead] as { a: number; b: number };
      out.push({ kind: "fold", a: from.a, b: from.b, count: j - i - keepHead - keepTail, key: start.a });
      for (let k = j - keepTail; k < j; k++) out.push(ops[k] as Row);
    } else for (let k = i; k < j; k++) out.push(ops[k] as Row);
    i = j;
  }
  return out;
}

export function counts(ops: readonly Op[]): { add: number; del: number } {
  let add = 0;
  let del = 0;
  for (const o of ops) {
    if (o.kind === "add") add++;
    else if (o.kind === "del") del++;
  }
  return { add, del };
}

// Ops and rows as flat arrays, five numbers each (kind, a, b, count, key; -1
// where a field does not apply): what the worker hands the page, which cuts
// into objects only the rows it shows (about a tenth of a large diff's ops)
// and the ops themselves only when a fold is opened.
const KINDS = ["same", "del", "add", "fold"] as const;
const FIELDS = 5;

export function pack(list: readonly Row[]): Int32Array {
  const out = new Int32Array(list.length * FIELDS);
  list.forEach((r, k) => {
    const at = k * FIELDS;
    out[at] = KINDS.indexOf(r.kind);
    out[at + 1] = r.kind === "add" ? -1 : r.a;
    out[at + 2] = r.kind === "del" ? -1 : r.b;
    out[at + 3] = r.kind === "fold" ? r.count : -1;
    out[at + 4] = r.kind === "fold" ? r.key : -1;
  });
  return out;
}

export function unpack(packed: Int32Array): Row[] {
  const out: Row[] = new Array(packed.length / FIELDS);
  for (let k = 0; k < out.length; k++) {
    const at = k * FIELDS;
    const a = packed[at + 1]!;
    const b = packed[at + 2]!;
    switch (packed[at]) {
      case 0:
        out[k] = { kind: "same", a, b };
        break;
      case 1:
        out[k] = { kind: "del", a };
        break;
      case 2:
        out[k] = { kind: "add", b };
        break;
      default:
        out[k] = { kind: "fold", a, b, count: packed[at + 3]!, key: packed[at + 4]! };
    }
  }
  return out;
}
