import { describe, expect, it } from "vitest";
import { type Op, counts, lineAt, lineDiff, lineStarts, pack, rows, splitLines, unpack } from "./lines";

// What the ops say the new side is, and the old side: both must come back.
function sides(a: string[], b: string[], ops: Op[]) {
  const oldSide: string[] = [];
  const newSide: string[] = [];
  for (const o of ops) {
    if (o.kind !== "add") oldSide.push(a[o.a]!);
    if (o.kind !== "del") newSide.push(b[o.b]!);
    if (o.kind === "same") expect(a[o.a]).toBe(b[o.b]);
  }
  return { oldSide, newSide };
}

const L = (s: string) => s.split("");

describe("the line diff", () => {
  it.each([
    ["equal", "abc", "abc", 0, 0],
    ["one changed in the middle", "abcde", "abXde", 1, 1],
    ["added at both ends", "bcd", "abcde", 2, 0],
    ["all replaced", "abc", "xyz", 3, 3],
    ["from nothing", "", "ab", 2, 0],
    ["to nothing", "ab", "", 0, 2],
    // No line occurs once on each side: Myers finds the least edits.
    ["repeated lines only", "aabbaabb", "abababab", 2, 2],
    ["moved block", "abcdef", "defabc", 3, 3],
  ])("%s", (_, x, y, add, del) => {
    const a = L(x);
    const b = L(y);
    const ops = lineDiff(a, b);
    expect(sides(a, b, ops)).toEqual({ oldSide: a, newSide: b });
    expect(counts(ops)).toEqual({ add, del });
  });

  it("a large file with a change every 40 lines gives exactly those changes", () => {
    const a = Array.from({ length: 48_000 }, (_, i) => `line ${i}`);
    const b = a.map((l, i) => (i % 40 === 0 ? `${l} changed` : l));
    const ops = lineDiff(a, b);
    expect(counts(ops)).toEqual({ add: 1200, del: 1200 });
    expect(sides(a, b, ops)).toEqual({ oldSide: a, newSide: b });
  });

  it("random edits of text with many repeated lines come back on both sides", () => {
    let seed = 7;
    const rand = (n: number) => ((seed = (seed * 1103515245 + 12345) % 2 ** 31), seed % n);
    for (let round = 0; round < 30; round++) {
      const a = Array.from({ length: 200 }, () => ["}", "", "return x;", `v${rand(50)}`][rand(4)]!);
      const b = a.flatMap((l) => (rand(10) === 0 ? [] : rand(10) === 0 ? [l, `new ${rand(99)}`] : [l]));
      expect(sides(a, b, lineDiff(a, b))).toEqual({ oldSide: a, newSide: b });
    }
  });

  it("splits text into lines without a last empty one", () => {
    expect(splitLines("a\nb\n")).toEqual(["a", "b"]);
    expect(splitLines("a\nb")).toEqual(["a", "b"]);
    expect(splitLines("")).toEqual([]);
  });

  // The view reads its lines by their starts: the same lines, none past the end.
  it.each([["a\nb\n"], ["a\nb"], [""], ["\n"], ["\n\nx"], ["only"], ["a\r\n\nb\n\n"]])("finds the lines of %j where splitLines cuts them", (text) => {
    const starts = lineStarts(text);
    const lines = splitLines(text);
    expect(Array.from({ length: lines.length + 1 }, (_, i) => lineAt(text, starts, i))).toEqual([...lines, undefined]);
    expect(lineAt(text, starts, -1)).toBeUndefined();
  });
});

describe("the rows shown", () => {
  const a = Array.from({ length: 30 }, (_, i) => `l${i}`);
  const b = a.map((l, i) => (i === 15 ? "changed" : l));
  const ops = lineDiff(a, b);

  it("keep three lines around a change and fold the rest", () => {
    const r = rows(ops);
    expect(r.map((x) => x.kind)).toEqual(["fold", "same", "same", "same", "del", "add", "same", "same", "same", "fold"]);
    expect(r[0]).toEqual({ kind: "fold", a: 0, b: 0, count: 12, key: 0 });
    expect(r[r.length - 1]).toMatchObject({ kind: "fold", a: 19, count: 11 });
  });

  // What the worker hands the page comes back as the same rows: every kind,
  // a fold's count and key, line 0 (not a missing field).
  it.each([
    ["folds closed", rows(ops)],
    ["a fold open", rows(ops, 3, new Set([0]))],
    ["the bare ops", ops],
    ["nothing", []],
  ])("pack and unpack keep %s", (_, list) => {
    expect(unpack(pack(list))).toEqual(list);
  });

  it("an opened fold shows its lines", () => {
    const r = rows(ops, 3, new Set([0]));
    expect(r.slice(0, 15).every((x) => x.kind === "same")).toBe(true);
    expect(r.filter((x) => x.kind === "fold")).toHaveLength(1);
  });
});
