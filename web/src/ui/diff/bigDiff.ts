// Where a large file's line diff is worked out: in a worker of its own, so
// the page keeps painting; on the page, in one go, where no worker starts.
import { type Op, type Row, counts, lineDiff, lineStarts, rows, splitLines, unpack } from "./lines";

let worker: Worker | null | undefined;
let next = 0;
export interface LineDiff {
  // The ops, cut into objects on the first call (a fold opened).
  ops: () => Op[];
  // The rows with every fold closed.
  shown: Row[];
  add: number;
  del: number;
  // Where each side's lines start (see lineStarts).
  startsA: Int32Array;
  startsB: Int32Array;
}
const waiting = new Map<number, { resolve: (d: LineDiff) => void; before: string; after: string }>();

const onPage = (before: string, after: string): LineDiff => {
  const ops = lineDiff(splitLines(before), splitLines(after));
  return { ops: () => ops, shown: rows(ops, 3), ...counts(ops), startsA: lineStarts(before), startsB: lineStarts(after) };
};

function later(packed: Int32Array): () => Op[] {
  let ops: Op[] | undefined;
  return () => (ops ??= unpack(packed) as Op[]);
}

interface Answer {
  id: number;
  packedOps: Int32Array;
  packedRows: Int32Array;
  add: number;
  del: number;
  startsA: Int32Array;
  startsB: Int32Array;
}

function theWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = new Worker(new URL("./lines.worker.ts", import.meta.url), { type: "module" });
    worker.onmessage = (e: MessageEvent<Answer>) => {
      const d = e.data;
      waiting.get(d.id)?.resolve({ ops: later(d.packedOps), shown: unpack(d.packedRows), add: d.add, del: d.del, startsA: d.startsA, startsB: d.startsB });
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
