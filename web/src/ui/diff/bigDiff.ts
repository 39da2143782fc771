// Where a large file's line diff is worked out: in a worker of its own, so
// the page keeps painting; on the page, in one go, where no worker starts.
import { type Op, lineDiff, splitLines } from "./lines";

let worker: Worker | null | undefined;
let next = 0;
const waiting = new Map<number, { resolve: (ops: Op[]) => void; before: string; after: string }>();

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
    worker.onmessage = (e: MessageEvent<{ id: number; packed: Int32Array }>) => {
      waiting.get(e.data.id)?.resolve(unpack(e.data.packed));
      waiting.delete(e.data.id);
    };
    worker.onerror = () => {
      // A worker that cannot run: what waits is worked out here instead.
      worker = null;
      for (const w of waiting.values()) w.resolve(lineDiff(splitLines(w.before), splitLines(w.after)));
      waiting.clear();
    };
  } catch {
    worker = null;
  }
  return worker;
}

// Answers the ops and where they were worked out.
export function diffLines(before: string, after: string): Promise<{ ops: Op[]; where: "worker" | "page" }> {
  const w = typeof Worker === "undefined" ? null : theWorker();
  if (!w) return Promise.resolve({ ops: lineDiff(splitLines(before), splitLines(after)), where: "page" });
  const id = ++next;
  return new Promise((resolve) => {
    waiting.set(id, { resolve: (ops) => resolve({ ops, where: worker ? "worker" : "page" }), before, after });
    w.postMessage({ id, before, after });
  });
}
