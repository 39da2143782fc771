import { describe, expect, it } from "vitest";
import { diff } from "@codemirror/merge";
import { lineFirstDiff } from "./changes";

const lines = (n: number, every: number, tag: string) =>
  Array.from({ length: n }, (_, i) => (every && i % every === 0 ? `line ${i} of the file, changed by the turn ${tag}` : `line ${i} of the file, as it was before`)).join("\n") + "\n";

// Applies the changes to `a`: the result must be `b`.
function apply(a: string, b: string, changes: readonly { fromA: number; toA: number; fromB: number; toB: number }[]): string {
  let out = "";
  let at = 0;
  for (const c of changes) {
    out += a.slice(at, c.fromA) + b.slice(c.fromB, c.toB);
    at = c.toA;
  }
  return out + a.slice(at);
}

describe("the editor's diff, line first", () => {
  it.each([
    ["one line changed", "a\nb\nc\n", "a\nB\nc\n"],
    ["a line added at the end without a newline", "a\nb", "a\nb\nc"],
    ["a line removed at the start", "a\nb\nc\n", "b\nc\n"],
    ["from nothing", "", "a\nb\n"],
    ["to nothing", "a\nb\n", ""],
    ["the last newline dropped", "a\nb\n", "a\nb"],
    ["spread changes in 20 KB", lines(500, 0, ""), lines(500, 40, "now")],
  ])("%s: the changes turn the old text into the new", (_, a, b) => {
    expect(apply(a, b, lineFirstDiff(a, b))).toBe(b);
  });

  it("marks only the changed lines of a 20 KB file with a change every 40 lines", () => {
    const a = lines(500, 0, "");
    const b = lines(500, 40, "now");
    const changed = new Set<number>();
    for (const c of lineFirstDiff(a, b)) for (let i = a.slice(0, c.fromA).split("\n").length - 1; i <= a.slice(0, c.toA).split("\n").length - 1; i++) changed.add(i);
    expect([...changed].sort((x, y) => x - y)).toEqual(Array.from({ length: 13 }, (_, k) => k * 40));
    // The editor's own diff of the same text gives up and marks far more.
    const own = diff(a, b, { scanLimit: 500 });
    expect(own.reduce((n, c) => n + (c.toA - c.fromA), 0)).toBeGreaterThan(lineFirstDiff(a, b).reduce((n, c) => n + (c.toA - c.fromA), 0) * 3);
  });
});
