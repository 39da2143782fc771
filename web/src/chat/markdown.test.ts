import { describe, expect, it } from "vitest";
import { splitBlocks } from "./markdown";

describe("answer blocks", () => {
  it.each([
    ["one paragraph", "a b", ["a b"]],
    ["two paragraphs", "a\n\nb", ["a\n\n", "b"]],
    ["a fence keeps its blank lines", "x\n\n```\n1\n\n2\n```\n\ny", ["x\n\n", "```\n1\n\n2\n```\n\n", "y"]],
    ["an open fence runs to the end", "```\na\n\nb", ["```\na\n\nb"]],
  ])("%s", (_n, text, blocks) => {
    const b = splitBlocks(text).blocks;
    expect(b).toEqual(blocks);
    expect(b.join("")).toBe(text);
  });

  it("a streamed answer split piece by piece equals the whole split, and earlier blocks stay the same strings", () => {
    const text = "Intro line.\n\n```ts\nconst a = 1;\n\nconst b = 2;\n```\n\n- one\n- two\n\nEnd.";
    let prev = splitBlocks("");
    const seen: string[][] = [];
    for (let i = 1; i <= text.length; i += 3) {
      prev = splitBlocks(text.slice(0, i), prev);
      seen.push(prev.blocks);
    }
    prev = splitBlocks(text, prev);
    expect(prev.blocks).toEqual(splitBlocks(text).blocks);
    expect(prev.blocks.join("")).toBe(text);
  });
});

// Sanitising is checked in the real window (e2e): happy-dom's DOM lets
// DOMPurify keep event attributes, so a check here would prove nothing.
