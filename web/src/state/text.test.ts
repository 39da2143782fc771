import { describe, expect, it } from "vitest";

import { clip, firstChars } from "./text";

// Whether every surrogate in `s` is half of a whole pair.
const wellFormed = (s: string) => !/[\uD800-\uDBFF](?![\uDC00-\uDFFF])|(?<![\uD800-\uDBFF])[\uDC00-\uDFFF]/.test(s);

describe("firstChars", () => {
  it.each([
    ["plain", "abcdef", 3, "abc"],
    ["shorter than the cut", "ab", 5, "ab"],
    ["a pair at the cut stays whole", "ab😀cd", 3, "ab😀"],
    ["a pair just past the cut goes whole", "ab😀cd", 2, "ab"],
    ["pairs count once each", "😀😀😀😀", 2, "😀😀"],
    ["nothing", "😀", 0, ""],
    ["a lone half already there counts as one", "a\uD800bc", 2, "a\uD800"],
  ])("%s", (_what, text, n, cut) => {
    expect(firstChars(text, n)).toBe(cut);
  });

  it("never splits a pair, wherever the cut falls", () => {
    const text = "x😀y𝄞z🇫🇷!".repeat(3);
    for (let n = 0; n <= [...text].length; n++) {
      const cut = firstChars(text, n);
      expect(wellFormed(cut)).toBe(true);
      expect([...cut].length).toBe(n);
      expect(text.startsWith(cut)).toBe(true);
    }
  });
});

describe("clip", () => {
  it.each([
    ["short text is kept", "abc", 5, "…", "abc"],
    ["exactly the bound is kept, by code points", "ab😀😀", 4, "…", "ab😀😀"],
    ["longer is cut with the mark, the bound in all", "abcdef", 4, "…", "abc…"],
    ["a pair before the mark stays whole", "ab😀cdef", 4, "…", "ab😀…"],
    ["a mark of its own", "abcdef", 4, "..", "ab.."],
  ])("%s", (_what, text, max, mark, cut) => {
    expect(clip(text, max, mark)).toBe(cut);
  });
});
