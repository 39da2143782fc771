// Diffs two texts line by line off the page's thread; answers the ops and
// the rows shown with every fold closed, each as one transferable array (see
// pack), the counts, and where each side's lines start, so the page never
// cuts the texts into lines itself.
import { counts, lineDiff, lineStarts, pack, rows, splitLines } from "./lines";

self.onmessage = (e: MessageEvent<{ id: number; before: string; after: string }>) => {
  const { id, before, after } = e.data;
  const ops = lineDiff(splitLines(before), splitLines(after));
  const packedOps = pack(ops);
  const packedRows = pack(rows(ops, 3));
  const startsA = lineStarts(before);
  const startsB = lineStarts(after);
  (self as unknown as Worker).postMessage({ id, packedOps, packedRows, ...counts(ops), startsA, startsB }, [
    packedOps.buffer,
    packedRows.buffer,
    startsA.buffer,
    startsB.buffer,
  ]);
};
