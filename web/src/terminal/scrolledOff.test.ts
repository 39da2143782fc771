import { afterAll, describe, expect, test } from "vitest";
import { scrolledOff } from "./scrolledOff";
import { ShadowScreen } from "./shadow";

const enc = (s: string) => new TextEncoder().encode(s);
const ROWS = 8;
// More lines than the rule needs after any cut (2 × 8 + 1).
const plain = (n: number, from = 0) => Array.from({ length: n }, (_, i) => `line ${from + i} ${"x".repeat((from + i) % 50)}\r\n`).join("");

describe("where a parse may start", () => {
  const at = (text: string) => {
    const data = enc(text);
    const skip = scrolledOff(data, ROWS);
    return skip && new TextDecoder().decode(data.subarray(skip.from)).split(" ", 2).join(" ");
  };
  // Where the parse starts: the line it starts with.
  test.each<[string, string, string | null]>([
    ["a plain flood: 17 line feeds before the end", plain(400), "line 383"],
    ["lines after a cursor move do not count", plain(400) + "\x1b[3;1H" + plain(100, 1000), "line 383"],
    ["nor after a C1 control written as UTF-8", plain(400) + "\u009b2J" + plain(100, 1000), "line 383"],
    ["nor after a DEL", plain(400) + "\x7f" + plain(100, 1000), "line 383"],
    ["nor after an SGR cut off at the end", plain(400) + "\x1b[3", "line 383"],
    ["bare LFs count as line feeds", plain(400).replaceAll("\r\n", "\n") + plain(30, 1000), "line 1013"],
    ["too few lines", plain(16), null],
    ["a cursor move early leaves too few after it", "\x1b[H" + plain(16), null],
  ])("%s", (_name, text, line) => expect(at(text)).toBe(line));

  test("the cut is after a CR LF with more than twice the rows' line feeds after it", () => {
    const text = enc(plain(400) + plain(17, 1000));
    const skip = scrolledOff(text, ROWS)!;
    const rest = new TextDecoder().decode(text.subarray(skip.from));
    expect(new TextDecoder().decode(text.subarray(skip.from - 2, skip.from))).toBe("\r\n");
    expect(rest.startsWith("line 1000 ")).toBe(true);
    // One line less after it would not do: the cut moves back a line.
    const shorter = scrolledOff(enc(plain(400) + plain(16, 1000)), ROWS)!;
    expect(new TextDecoder().decode(enc(plain(400) + plain(16, 1000)).subarray(shorter.from)).startsWith("line 399 ")).toBe(true);
  });

  test("the pen before the cut is its SGRs from the last reset on", () => {
    const text = enc("\x1b[1m" + plain(100) + "\x1b[31m" + plain(100) + "\x1b[0;4m" + plain(50) + "\x1b[44mx\r\n" + plain(50) + "\x1b[7m" + plain(17, 1000));
    const skip = scrolledOff(text, ROWS)!;
    const pen = skip.pen.map(([a, b]) => new TextDecoder().decode(text.subarray(a, b)));
    expect(pen).toEqual(["\x1b[0;4m", "\x1b[44m"]);
  });

  test("UTF-8 text, wide and combining characters are plain", () => {
    const text = enc(Array.from({ length: 200 }, (_, i) => `é → 漢字 e\u0301 😀 ${i}\r\n`).join(""));
    expect(scrolledOff(text, ROWS)).toBeTruthy();
  });
});

// A seeded stream of plain floods between everything that changes more than
// the screen's text: cursor moves, scroll regions, screens, modes, charsets,
// titles, links, repeats, wide and combining characters, controls.
function stream(seed: number): Uint8Array {
  let x = seed;
  const rnd = (n: number) => {
    x = (Math.imul(x, 1103515245) + 12345) >>> 0;
    return (x >>> 8) % n;
  };
  const pick = <T>(a: T[]) => a[rnd(a.length)]!;
  const sgr = ["\x1b[0m", "\x1b[m", "\x1b[31m", "\x1b[1;4;38;5;200m", "\x1b[48;2;1;2;3m", "\x1b[4:3m", "\x1b[0;32m", "\x1b[7m", "\x1b[58;5;9m", "\x1b[22;39m"];
  const text = ["é", "→", "漢字", "e\u0301", "😀", "\u00a0", "\t", "abc", "wxyz", " "];
  const other = [
    "\x1b[5;3H", "\x1b[A", "\x1b[2J", "\x1b[K", "\x1b7", "\x1b8", "\x1b[2;6r", "\x1b[r", "\x1b[?1049h", "\x1b[?1049l",
    "\x1b[?7l", "\x1b[?7h", "\x1b[4h", "\x1b[4l", "\x1b[?25l", "\x1b[?25h", "\x1b[?6h", "\x1b[?6l", "\x1b]2;title\x07",
    "\x1b]8;;http://x\x07", "\x1b]8;;\x07", "\x1b(0", "\x1b(B", "\x0e", "\x0f", "a\x1b[3b", "\r\n\x1b[2b", "\x08", "\x07",
    "\x7f", "\u009b1m", "\x1bM", "\x1b[3L", "\x1b[2S", "\x1b[20h", "\x1b[20l", "\x1b]2;unended",
  ];
  let out = "";
  for (let part = 0; part < 40; part++) {
    if (rnd(3) === 0) out += pick(other);
    const lines = rnd(4) === 0 ? rnd(5) : 20 + rnd(300);
    for (let l = 0; l < lines; l++) {
      let line = "";
      for (let w = rnd(12); w-- > 0; ) line += rnd(4) === 0 ? pick(sgr) : rnd(3) === 0 ? pick(text) : "word".repeat(1 + rnd(8)) + " ";
      out += line + pick(["\r\n", "\r\n", "\r\n", "\n", "\r"]);
    }
  }
  return new TextEncoder().encode(out);
}

// Two runs each, the second a flood: the state at the second's start is
// what would make leaving its first lines out go wrong.
const edges: [string, string, string][] = [
  ["a scroll region leaves rows outside it as the flood wrote them", "\x1b[3;6r\x1b[1;1H", plain(400)],
  ["a line left unended, then lines with bare line feeds", "half a line", plain(400) + "no return\n".repeat(40)],
  ["a title left open swallows the flood", "\x1b]2;", plain(400) + "\x07" + plain(30)],
  ["an SGR cut in two", plain(20) + "\x1b[3", "1m" + plain(400)],
  ["a character cut in two", plain(20) + "\xe6", "\xbc\xa2" + plain(400)],
  ["a combining mark right after the cut", plain(20) + "abc", plain(400).replace("line 383", "\u0301line 383")],
];

describe("a shadow that leaves scrolled-off lines out, where doing so naively goes wrong", () => {
  test.each(edges)("%s", async (_name, first, second) => {
    // Latin-1 for the cut character: its bytes are given as they are.
    const bytes = (t: string) => (/[\x80-\xff]/.test(t) && !/[^\x00-\xff]/.test(t) ? Uint8Array.from(t, (c) => c.charCodeAt(0)) : enc(t));
    const runs = [bytes(first), bytes(second)];
    const skipping = new ShadowScreen(40, ROWS);
    const whole = new ShadowScreen(40, ROWS, false);
    let at = 0;
    for (const run of runs) {
      skipping.feed(at, run);
      whole.feed(at, run);
      at += run.length;
    }
    expect(await skipping.snapshot()).toEqual(await whole.snapshot());
    skipping.dispose();
    whole.dispose();
  });
});

describe("a shadow that leaves scrolled-off lines out", () => {
  let left = 0;
  let all = 0;
  // The streams are mostly plain floods: a good part of their bytes was left out.
  afterAll(() => expect(left).toBeGreaterThan(all / 3));
  test.each(Array.from({ length: 24 }, (_, i) => i + 1))("ends in the state of one that parses every byte (seed %i)", async (seed) => {
    const bytes = stream(seed);
    const skipping = new ShadowScreen(40, ROWS);
    const whole = new ShadowScreen(40, ROWS, false);
    // Runs cut anywhere: inside sequences and characters too.
    let x = seed;
    for (let at = 0; at < bytes.length; ) {
      x = (Math.imul(x, 1664525) + 1013904223) >>> 0;
      const n = 1 + (x % 20000);
      const run = bytes.subarray(at, at + n);
      if (at > bytes.length / 2 && !(seed % 3)) {
        // A resize part way.
        skipping.resize(at, 33, 6);
        whole.resize(at, 33, 6);
      }
      skipping.feed(at, run);
      whole.feed(at, run);
      at += run.length;
    }
    const [a, b] = await Promise.all([skipping.snapshot(), whole.snapshot()]);
    expect(a).toEqual(b);
    left += skipping.skipped;
    all += bytes.length;
    skipping.dispose();
    whole.dispose();
  });
});
