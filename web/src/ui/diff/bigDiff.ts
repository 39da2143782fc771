// Where a large file's line diff is worked out: in a worker of its own, so
// the page keeps painting; on the page, in one go, where no worker starts.
import { type Op, lineDiff, lineStarts, splitLines } from "./lines";

let worker: Worker | null | undefined;
let next = 0;
export interface LineDiff {
  ops: Op[];
  // Where each side's lines start (see lineStarts).
  startsA: Int32Array;
  startsB: Int32Array;
}
const waiting = new Map<number, { resolve: (d: LineDiff) => void; before: string; after: string }>();

const onPage = (before: string, after: string): LineDiff => ({
  ops: lineDiff(splitLines(before), splitLines(after)),
  startsA: lineStarts(before),
  startsB: lineStarts(after),
});

export function unpack(packed: Int32Array): Op[] {
  const ops: Op[] = new Array(packed.length / 3);
  for (let k = 0; k < ops.length; k++) {
    const kind = packed[k * 3]!;
    const a = packed[k * 3 + 1]!;
    const b = packed[k * 3 + 2]!;
    ops[k] = kind === 0 ? { kind: "same", a, b } : kind === 1 ? { kind: "del", a } : { kind: "add", b };
  }
  return ops;
}

function theWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new Worker(new URL("./lines.worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (e: MessageEvent<{ id: number; packed: Int32Array; startsA: Int32Array; startsB: Int32Array }>) => {
      waiting.get(e.data.id)?.resolve({ ops: unpack(e.data.packed), startsA: e.data.startsA, startsB: e.data.startsB });
      waiting.delete(e.data.id);
    };
    worker.onerror = () => {
      // A worker that cannot run: what waits is worked out here instead.
      worker = null;
      for (const w of waiting.values()) w.resolve(onPage(w.before, w.after));
      waiting.clear();
    };
  } catch {
    worker = null;
  }
  return worker;
}

// Answers the diff and where it was worked out.
export function diffLines(before: string, after: string): Promise<LineDiff & { where: "worker" | "page" }> {
  const w = typeof Worker === "undefined" ? null : theWorker();
  if (!w) return Promise.resolve({ ...onPage(before, after), where: "page" });
  const id = ++next;
  return new Promise((resolve) => {
    waiting.set(id, { resolve: (d) => resolve({ ...d, where: worker ? "worker" : "page" }), before, after });
    w.postMessage({ id, before, after });
  });
}
