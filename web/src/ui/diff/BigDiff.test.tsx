import { afterEach, expect, test, vi } from "vitest";
import { render } from "solid-js/web";
import { BigDiff, blockRange, keepsSpaces, pairRows } from "./BigDiff";
import { lineDiff, rows } from "./lines";

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
});

// A row's text with its columns' padding as single spaces.
const flat = (t: string | null | undefined) => (t ?? "").replace(/\s+/g, " ").trim();

const before = Array.from({ length: 40 }, (_, i) => `line ${i}`).join("\n") + "\n";
const after = before.replace("line 20\n", "line 20 changed\nline 20b\n");

test("side by side puts each removed line beside the added one and an extra added line beside nothing", () => {
  const a = before.split("\n").slice(0, -1);
  const b = after.split("\n").slice(0, -1);
  const pairs = pairRows(rows(lineDiff(a, b)));
  const changed = pairs.filter((p) => !("fold" in p) && (p.left?.kind !== "same" || p.right?.kind !== "same"));
  expect(changed).toEqual([
    { left: { kind: "del", a: 20 }, right: { kind: "add", b: 20 } },
    { left: undefined, right: { kind: "add", b: 21 } },
  ]);
});

test("a large diff shows its changed lines with context, and a fold opens on a click", async () => {
  const root = document.createElement("div");
  root.style.height = "600px";
  document.body.append(root);
  dispose = render(() => <BigDiff before={before} after={after} mode="unified" />, root);
  await vi.waitFor(() => expect(document.querySelector(".bd-note")?.textContent).toContain("+2"));
  const texts = () => Array.from(document.querySelectorAll(".vlist-row"), (r) => flat(r.textContent));
  // The rows follow the note a frame later.
  await vi.waitFor(() => expect(texts().length).toBeGreaterThan(0));
  // Old and new line numbers, the sign, the text; three lines of context.
  expect(texts()).toEqual([
    "⋯ 17 unchanged lines",
    "18 18 line 17",
    "19 19 line 18",
    "20 20 line 19",
    "21 − line 20",
    "21 + line 20 changed",
    "22 + line 20b",
    "22 23 line 21",
    "23 24 line 22",
    "24 25 line 23",
    "⋯ 16 unchanged lines",
  ]);
  // The numbers stand in columns: every row's run of them is as long, the
  // old number's before the new one's whichever is missing.
  const gutters = Array.from(document.querySelectorAll(".bd-row .bd-no"), (e) => e.textContent ?? "");
  expect(new Set(gutters.map((g) => g.length)).size).toBe(1);
  const del = gutters[gutters.findIndex((g) => g.includes("−"))]!;
  const add = gutters[gutters.findIndex((g) => g.includes("+"))]!;
  expect(del.indexOf("21")).toBeLessThan(add.indexOf("21"));
  document.querySelector<HTMLButtonElement>(".bd-fold")!.click();
  await vi.waitFor(() => expect(texts()).toContain("1 1 line 0"));
});

test("text from the file stays text: markup and references are shown as written", async () => {
  const nasty = ['<img src=x onerror="window.__hit=1">', "a &amp; b < c > d", "</div><b>out</b>"];
  const a = nasty.join("\n") + "\n" + before;
  const b = nasty.map((l) => `${l}!`).join("\n") + "\n" + before;
  for (const mode of ["unified", "split"] as const) {
    const root = document.createElement("div");
    root.style.height = "600px";
    document.body.append(root);
    dispose = render(() => <BigDiff before={a} after={b} mode={mode} />, root);
    await vi.waitFor(() => expect(document.querySelectorAll(".bd-text").length).toBeGreaterThan(0));
    const texts = Array.from(document.querySelectorAll(".bd-text"), (t) => t.textContent);
    for (const line of nasty) {
      expect(texts).toContain(line);
      expect(texts).toContain(`${line}!`);
    }
    expect(document.querySelector(".big-diff img, .big-diff b")).toBeNull();
    dispose();
    dispose = undefined;
    document.body.innerHTML = "";
  }
});

test("side by side shows each side's line number and text, an added line beside an empty cell", async () => {
  const root = document.createElement("div");
  root.style.height = "600px";
  document.body.append(root);
  dispose = render(() => <BigDiff before={before} after={after} mode="split" />, root);
  await vi.waitFor(() => expect(document.querySelector(".bd-pair")).not.toBeNull());
  const pairs = Array.from(document.querySelectorAll(".bd-pair"), (p) => Array.from(p.querySelectorAll(".bd-row"), (r) => `${r.className}|${flat(r.textContent)}`));
  expect(pairs).toContainEqual(["bd-row bd-del|21 line 20", "bd-row bd-add|21 line 20 changed"]);
  expect(pairs).toContainEqual(["bd-row bd-none|", "bd-row bd-add|22 line 20b"]);
  expect(pairs).toContainEqual(["bd-row bd-same|20 line 19", "bd-row bd-same|20 line 19"]);
  document.querySelector<HTMLButtonElement>(".bd-fold")!.click();
  await vi.waitFor(() => expect(flat(document.querySelector(".bd-pair")?.textContent)).toBe("1 line 0 1 line 0"));
});

test("a large diff makes the rows in view first and the block ahead of them a frame later", async () => {
  const frames: FrameRequestCallback[] = [];
  vi.spyOn(window, "requestAnimationFrame").mockImplementation((f) => frames.push(f));
  vi.spyOn(window, "cancelAnimationFrame").mockImplementation(() => {});
  const frame = () => {
    for (const f of frames.splice(0)) f(performance.now());
  };
  try {
    // Every line changed: 200 rows, no fold, in blocks of 32.
    const a = Array.from({ length: 100 }, (_, i) => `old ${i}`).join("\n") + "\n";
    const b = Array.from({ length: 100 }, (_, i) => `new ${i}`).join("\n") + "\n";
    const root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => <BigDiff before={a} after={b} mode="unified" />, root);
    await vi.waitFor(() => expect(document.querySelector(".bd-note")).not.toBeNull());
    const made = () => document.querySelectorAll(".vlist-row").length;
    expect(made()).toBe(0);
    frame();
    expect(made()).toBe(64); // the view's 600 px: the first two blocks
    frame();
    expect(made()).toBe(96);
    expect(flat(document.querySelector(".vlist-row")?.textContent)).toBe("1 − old 0");
    // A line's row holds its numbers and its text and nothing more.
    expect(Array.from(document.querySelector(".vlist-row")!.children, (e) => `${e.className}:${e.children.length}`)).toEqual(["bd-no:0", "bd-text:0"]);
  } finally {
    vi.restoreAllMocks();
  }
});

// 18 px rows in blocks of 32 (576 px): the view's blocks and `ahead` more each side.
test.each([
  ["at the top", 0, 700, 1000, 1, { first: 0, last: 3 }],
  ["inside the second block", 600, 700, 1000, 1, { first: 0, last: 4 }],
  ["far down", 18 * 500, 700, 1000, 1, { first: 14, last: 18 }],
  ["far down, none ahead", 18 * 500, 700, 1000, 0, { first: 15, last: 17 }],
  ["at the top, none ahead", 0, 700, 1000, 0, { first: 0, last: 2 }],
  ["at the end", 18 * 1000 - 700, 700, 1000, 1, { first: 29, last: 32 }],
  ["a short list", 0, 700, 11, 1, { first: 0, last: 1 }],
  ["no rows", 0, 700, 0, 1, { first: 0, last: 0 }],
])("the rows made %s cover the view", (_, top, height, count, ahead, want) => {
  const r = blockRange(top, height, count, ahead);
  expect(r).toEqual(want);
  // Every row in view is in a block made.
  expect(r.first * 32).toBeLessThanOrEqual(Math.floor(top / 18));
  expect(Math.min(count, r.last * 32)).toBeGreaterThanOrEqual(Math.min(count, Math.ceil((top + height) / 18)));
});

test("the note's number format is made in a task of its own while the lines are compared, not when the answer is shown", async () => {
  vi.resetModules();
  const Real = Intl.NumberFormat;
  let made = 0;
  Intl.NumberFormat = class extends Real {
    constructor(...args: ConstructorParameters<typeof Real>) {
      super(...args);
      made++;
    }
  } as typeof Real;
  let answer!: (d: unknown) => void;
  vi.doMock("./bigDiff", () => ({ diffLines: () => new Promise((resolve) => (answer = resolve)) }));
  try {
    const { BigDiff: Fresh } = await import("./BigDiff");
    const { counts, lineDiff, lineStarts, rows: rowsOf, splitLines } = await import("./lines");
    const root = document.createElement("div");
    document.body.append(root);
    dispose = render(() => <Fresh before={before} after={after} mode="unified" />, root);
    // Not in the task that asks for the comparison (it copies both sides to the worker).
    expect(made).toBe(0);
    await vi.waitFor(() => expect(made).toBe(1));
    const ops = lineDiff(splitLines(before), splitLines(after));
    answer({ ops: () => ops, shown: rowsOf(ops, 3), ...counts(ops), startsA: lineStarts(before), startsB: lineStarts(after), where: "worker" });
    await vi.waitFor(() => expect(document.querySelector(".bd-note")?.textContent).toContain("+2 −1"));
    expect(made).toBe(1);
  } finally {
    vi.doUnmock("./bigDiff");
    Intl.NumberFormat = Real;
  }
});

// Only a line whose spaces a browser would fold keeps them; the rest lay out the same either way.
test.each([
  ["plain words", "line 12 of the file", false],
  ["indented", "    return x;", true],
  ["a tab inside", "a\tb", true],
  ["a run of spaces inside", "x  = 1", true],
  ["a space at the end", "done ", true],
  ["one space at the start", " x", true],
  ["empty", "", false],
])("a line of %s keeps its spaces: %s", (_, text, keeps) => {
  expect(keepsSpaces(text)).toBe(keeps);
});

test("an indented line's text keeps its spaces and a plain one's is left to fold", async () => {
  const a = "plain line\n" + before;
  const b = "    indented line\n" + before;
  const root = document.createElement("div");
  root.style.height = "600px";
  document.body.append(root);
  dispose = render(() => <BigDiff before={a} after={b} mode="unified" />, root);
  await vi.waitFor(() => expect(document.querySelectorAll(".bd-text").length).toBeGreaterThan(1));
  const texts = Array.from(document.querySelectorAll(".bd-text"), (t) => [t.textContent, t.classList.contains("bd-pre")]);
  expect(texts).toContainEqual(["plain line", false]);
  expect(texts).toContainEqual(["    indented line", true]);
});
