// @vitest-environment node
import { afterEach, expect, test, vi } from "vitest";
import { counts, lineDiff, lineStarts, rows, splitLines } from "./lines";

afterEach(() => vi.unstubAllGlobals());

// The worker's module run in this process behind a Worker of the page's
// shape: what it hands over packed must come out as the diff the page would
// work out itself.
test("a diff worked out in the worker reaches the page whole", async () => {
  const scope: { onmessage?: (e: { data: unknown }) => void; postMessage?: (m: unknown) => void } = {};
  vi.stubGlobal("self", scope);
  await import("./lines.worker");
  class InProcess {
    onmessage?: (e: { data: unknown }) => void;
    onerror?: () => void;
    postMessage(data: unknown) {
      scope.postMessage = (answer) => queueMicrotask(() => this.onmessage?.({ data: answer }));
      scope.onmessage!({ data });
    }
  }
  vi.stubGlobal("Worker", InProcess);
  const { diffLines } = await import("./bigDiff");
  const before = Array.from({ length: 400 }, (_, i) => `line ${i}\n`).join("");
  const after = before.replace("line 0\n", "").replace("line 200\n", "line 200 changed\n") + "tail without end";
  const d = await diffLines(before, after);

  const ops = lineDiff(splitLines(before), splitLines(after));
  expect(d.where).toBe("worker");
  expect(d.shown).toEqual(rows(ops, 3));
  expect(d.ops()).toEqual(ops);
  expect({ add: d.add, del: d.del }).toEqual(counts(ops));
  expect([Array.from(d.startsA), Array.from(d.startsB)]).toEqual([Array.from(lineStarts(before)), Array.from(lineStarts(after))]);
});
