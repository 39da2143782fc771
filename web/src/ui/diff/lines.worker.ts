// Diffs two texts line by line off the page's thread; answers the ops as
// one transferable array of (kind, a, b) triples, and where each side's
// lines start, so the page never cuts the texts into lines itself.
import { lineDiff, lineStarts, splitLines } from "./lines";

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
  const startsA = lineStarts(before);
  const startsB = lineStarts(after);
  (self as unknown as Worker).postMessage({ id, packed, startsA, startsB }, [packed.buffer, startsA.buffer, startsB.buffer]);
};
