// Diffs two texts line by line off the page's thread; answers the ops as
// one transferable array of (kind, a, b) triples.
import { lineDiff, splitLines } from "./lines";

const KIND = { same: 0, del: 1, add: 2 } as const;

self.onmessage = (e: MessageEvent<{ id: number; before: string; after: string }>) => {
  const { id, before, after } = e.data;
  const ops = lineDiff(splitLines(before), splitLines(after));
  const packed = new Int32Array(ops.length * 3);
  ops.forEach((o, k) => {
    packed[k * 3] = KIND[o.kind];
    packed[k * 3 + 1] = o.kind === "add" ? -1 : o.a;
    packed[k * 3 + 2] = o.kind === "del" ? -1 : o.b;
  });
  (self as unknown as Worker).postMessage({ id, packed }, [packed.buffer]);
};
