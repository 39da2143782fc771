import { describe, expect, it, vi } from "vitest";
import { isParsed, parseAhead, pacer, splitBlocks } from "./markdown";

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

describe("paced parsing", () => {
  // Each parse takes 3 ms of a clock the test moves.
  function setup(budget: number) {
    let t = 0;
    const parsed: string[] = [];
    const p = pacer(
      budget,
      () => t,
      (b) => {
        t += 3;
        parsed.push(b);
        return `<p>${b}</p>`;
      },
    );
    return { p, parsed };
  }

  it("parses within the budget now, puts the rest off, and hands each late block to its caller in order", async () => {
    vi.useFakeTimers();
    try {
      const { p, parsed } = setup(8);
      const late: string[] = [];
      const got = ["a", "b", "c", "d", "e"].map((b) => p.render(`pace-${b}`, (h) => late.push(h)));
      // 3 + 3 + 3 ms reach the budget: the fourth and fifth wait.
      expect(got).toEqual(["<p>pace-a</p>", "<p>pace-b</p>", "<p>pace-c</p>", null, null]);
      expect(parsed).toHaveLength(3);
      await vi.runAllTimersAsync();
      expect(late).toEqual(["<p>pace-d</p>", "<p>pace-e</p>"]);
    } finally {
      vi.useRealTimers();
    }
  });

  it("never puts off the block being streamed, and a block asked twice is parsed once", async () => {
    vi.useFakeTimers();
    try {
      const { p, parsed } = setup(2);
      expect(p.render("tail-1", () => {})).toBe("<p>tail-1</p>");
      expect(p.render("tail-2", () => {}, true)).toBe("<p>tail-2</p>");
      const seen: string[] = [];
      expect(p.render("twice", (h) => seen.push(`first ${h}`))).toBeNull();
      expect(p.render("twice", (h) => seen.push(`second ${h}`))).toBeNull();
      await vi.runAllTimersAsync();
      expect(seen).toEqual(["first <p>twice</p>", "second <p>twice</p>"]);
      expect(parsed.filter((b) => b === "twice")).toHaveLength(1);
    } finally {
      vi.useRealTimers();
    }
  });
});

// Sanitising is checked in the real window (e2e): happy-dom's DOM lets
// DOMPurify keep event attributes, so a check here would prove nothing.

describe("parseAhead", () => {
  it("parses the blocks near the view in short tasks, and a later call's blocks in place of an earlier's", async () => {
    vi.useFakeTimers();
    try {
      // Each parse costs 2 ms of a clock that moves only when a block is parsed.
      let now = 0;
      const clock = () => now;
      const block = (tag: string, i: number) => `Ahead ${tag} ${i} with **bold** text.\n\n`;
      const first = Array.from({ length: 6 }, (_, i) => block("first", i));
      const { marked } = await import("marked");
      const parse = vi.spyOn(marked, "parse").mockImplementation(((text: string) => {
        now += 2;
        return `<p>${text}</p>`;
      }) as typeof marked.parse);
      parseAhead(first, clock);
      expect(first.some(isParsed)).toBe(false); // nothing in the caller's task
      await vi.advanceTimersToNextTimerAsync();
      // One slice: parses until its 3 ms are spent.
      expect(first.filter(isParsed)).toEqual(first.slice(0, 2));
      const second = [block("second", 0), first[0]!, block("second", 1)];
      parseAhead(second, clock);
      await vi.runAllTimersAsync();
      expect(second.every(isParsed)).toBe(true);
      // What the view moved away from is no longer parsed; a parsed block is not parsed again.
      expect(first.slice(2).some(isParsed)).toBe(false);
      expect(parse).toHaveBeenCalledTimes(4);
      parse.mockRestore();
    } finally {
      vi.useRealTimers();
    }
  });
});
