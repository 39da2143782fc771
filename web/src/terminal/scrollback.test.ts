// A live xterm keeps a short scrollback; scrolled to its top, the terminal
// is drawn afresh from its log with every line, the same line at the top of
// the screen and the same text selected; hidden, or scrolled back down to
// the output, it lets them go again.
// Real xterms (without a renderer's measurements in this page).
import { setFlagsFromString } from "node:v8";
import { runInNewContext } from "node:vm";
import { afterEach, beforeEach, describe, expect, test, vi } from "vitest";
import type { Xterm } from "./xterm";

type Terminals = typeof import("./terminals");
// A limit only: a loaded machine parses 3,000 lines slowly.
const LIMIT = { timeout: 30_000 };
let t: Terminals;

function host(id: string): HTMLElement {
  const el = document.createElement("div");
  el.id = id;
  Object.defineProperty(el, "clientWidth", { value: 400 });
  Object.defineProperty(el, "clientHeight", { value: 200 });
  document.body.append(el);
  return el;
}

const numbered = (from: number, to: number) => {
  let text = "";
  for (let i = from; i <= to; i++) text += `line ${String(i).padStart(4, "0")}\r\n`;
  return new TextEncoder().encode(text);
};

// Until the xterm has parsed everything it was handed.
function parsed(x: Xterm): Promise<void> {
  return new Promise((r) => x.term.write("", r));
}

// Scrolls as the wheel ends up doing: this page measures no cells, so the
// xterm's viewport (the way its public scrolling goes) cannot move.
function scrollTo(x: Xterm, line: number): void {
  const core = (x.term as unknown as { _core: { _bufferService: { scrollLines(n: number): void } } })._core;
  core._bufferService.scrollLines(line - x.term.buffer.active.viewportY);
}

// The xterm's own lines (its buffer's list), to watch one be let go of.
const linesOf = (x: Xterm) => (x.term as unknown as { _core: { _bufferService: { buffer: { lines: { get(i: number): object | undefined } } } } })._core._bufferService.buffer.lines;

// Whether nothing holds `ref`'s target any more: a weak reference holds it
// to the end of the job that made or read it, and the collector runs then.
async function collected(ref: WeakRef<object>): Promise<void> {
  setFlagsFromString("--expose-gc");
  const gc = runInNewContext("gc") as () => void;
  await new Promise((r) => setImmediate(r));
  gc();
  expect(ref.deref()).toBeUndefined();
}

const top = (x: Xterm) => x.term.buffer.active.getLine(x.term.buffer.active.viewportY)?.translateToString(true);

// A shown terminal whose xterm has had `lines` numbered lines.
async function shownWith(id: string, lines: number): Promise<Xterm> {
  t.mountTerminal(id, host(id));
  t.showTerminal(id, true, true);
  const x = await vi.waitFor(() => t.xtermOf(id) ?? Promise.reject(new Error("no xterm yet")), LIMIT);
  t.feedOf(id)!.push(numbered(1, lines));
  // Every byte handed first, then parsed: an acknowledgement hands the next
  // piece, so parsed-then-counted could see the last pieces handed but not parsed.
  await vi.waitFor(() => expect(t.feedOf(id)!.behind).toBe(0), LIMIT);
  await parsed(x);
  return x;
}

function replaced(id: string, old: Xterm): Promise<Xterm> {
  return vi.waitFor(() => {
    const x = t.xtermOf(id);
    if (!x || x === old) throw new Error("not drawn afresh yet");
    return x;
  }, LIMIT);
}

beforeEach(async () => {
  vi.resetModules();
  t = await import("./terminals");
});
afterEach(() => {
  for (const id of ["a", "b", "c", "d"]) t.forgetTerminal(id);
  document.body.replaceChildren();
});

describe("a terminal's scrollback", () => {
  test("an xterm keeps the short scrollback while the log keeps the rest", async () => {
    const x = await shownWith("a", 3000);
    expect(x.term.buffer.active.length).toBe(t.SHORT_SCROLLBACK + x.term.rows);
    expect(x.term.buffer.active.getLine(0)?.translateToString(true)).toBe(`line ${3000 - t.SHORT_SCROLLBACK - x.term.rows + 2}`);
  });

  // Output that comes while the new xterm is written moves the line up in it.
  test.each([
    ["nothing printed meanwhile", 0],
    ["lines printed meanwhile", 57],
  ])("scrolled to its top, drawn afresh with every line, the same line on top and the same selection: %s", async (_what, meanwhile) => {
    const old = await shownWith("b", 3000);
    scrollTo(old, 0);
    old.term.select(5, 3, old.term.cols + 4);
    const selected = old.term.getSelection();
    expect(selected).toMatch(/^1981\s*\nline 1982$/);
    const screen = top(old);
    expect(screen).toBe(`line ${3000 - t.SHORT_SCROLLBACK - old.term.rows + 2}`);
    if (meanwhile) t.feedOf("b")!.push(numbered(3001, 3000 + meanwhile));

    const grown = await replaced("b", old);
    expect(grown.term.options.scrollback).toBe(5000);
    expect(top(grown)).toBe(screen);
    expect(grown.term.getSelection()).toBe(selected);
    // The lines the short one had let go of are there, and output goes on into it.
    scrollTo(grown, 0);
    expect(top(grown)).toBe("line 0001");
    t.feedOf("b")!.push(numbered(4000, 4000));
    await vi.waitFor(async () => {
      await parsed(grown);
      const b = grown.term.buffer.active;
      expect(b.getLine(b.baseY + grown.term.rows - 2)?.translateToString(true)).toBe("line 4000");
    }, LIMIT);
  });

  test("scrolled back down to the output, a grown xterm keeps the short scrollback again, and the top grows it once more", async () => {
    const old = await shownWith("a", 3000);
    scrollTo(old, 0);
    const grown = await replaced("a", old);
    expect(grown.term.buffer.active.length).toBe(3000 + 1);
    // Part of the way down: still every line.
    scrollTo(grown, 1500);
    expect(grown.term.buffer.active.length).toBe(3000 + 1);
    const firstLine = new WeakRef(linesOf(grown).get(0)!);
    scrollTo(grown, grown.term.buffer.active.baseY);
    expect(grown.term.options.scrollback).toBe(t.SHORT_SCROLLBACK);
    expect(grown.term.buffer.active.length).toBe(t.SHORT_SCROLLBACK + grown.term.rows);
    // What it let go of is free to be collected.
    await collected(firstLine);
    expect(t.xtermOf("a")).toBe(grown);
    // Output goes on at the bottom, and the top draws every line again.
    t.feedOf("a")!.push(numbered(3001, 3001));
    await vi.waitFor(async () => {
      await parsed(grown);
      const b = grown.term.buffer.active;
      expect(b.getLine(b.baseY + grown.term.rows - 2)?.translateToString(true)).toBe("line 3001");
    }, LIMIT);
    scrollTo(grown, 0);
    const again = await replaced("a", grown);
    expect(again.term.options.scrollback).toBe(5000);
    scrollTo(again, 0);
    expect(top(again)).toBe("line 0001");
  });

  // A disposed xterm keeps every line it had: once drawn afresh, the
  // replaced one must be free to go, or the terminal costs both.
  test("drawn afresh, the xterm it replaced is not kept", async () => {
    const gone = new WeakRef((await shownWith("a", 3000)).term);
    scrollTo(t.xtermOf("a")!, 0);
    await vi.waitFor(() => expect(t.xtermOf("a")?.term).not.toBe(gone.deref()), LIMIT);
    expect(t.xtermOf("a")!.term.options.scrollback).toBe(5000);
    // Output still goes to the one drawn afresh, through the feed's sink.
    t.feedOf("a")!.push(numbered(3001, 3001));
    await vi.waitFor(() => expect(t.feedOf("a")!.behind).toBe(0), LIMIT);
    await parsed(t.xtermOf("a")!);
    await collected(gone);
  });

  test("not drawn afresh while the xterm still holds every line", async () => {
    const x = await shownWith("c", 200);
    scrollTo(x, 0);
    t.feedOf("c")!.push(numbered(201, 201));
    await parsed(x);
    expect(t.xtermOf("c")).toBe(x);
  });

  test("hidden, a grown xterm keeps the short scrollback again; hidden while being drawn afresh, it is drawn from the log when shown", async () => {
    const old = await shownWith("d", 3000);
    scrollTo(old, 0);
    const grown = await replaced("d", old);
    expect(grown.term.buffer.active.length).toBe(3000 + 1); // the lines and the prompt's row
    t.showTerminal("d", false);
    expect(grown.term.buffer.active.length).toBe(t.SHORT_SCROLLBACK + grown.term.rows);
    t.showTerminal("d", true, true);
    expect(t.xtermOf("d")).toBe(grown);
    // Its view was among the lines let go of: at the top of the rest, where
    // turning the wheel up moves nothing, and draws it afresh again; hidden
    // before the new one took over.
    expect(grown.term.buffer.active.viewportY).toBe(0);
    grown.term.element!.dispatchEvent(new WheelEvent("wheel", { deltaY: -100, bubbles: true, cancelable: true }));
    t.showTerminal("d", false);
    expect(t.xtermOf("d")).toBeNull();
    t.showTerminal("d", true, true);
    const fresh = await replaced("d", grown);
    await vi.waitFor(() => expect(t.feedOf("d")!.behind).toBe(0), LIMIT);
    await parsed(fresh);
    expect(fresh.term.options.scrollback).toBe(t.SHORT_SCROLLBACK);
    const b = fresh.term.buffer.active;
    expect(b.getLine(b.baseY + fresh.term.rows - 2)?.translateToString(true)).toBe("line 3000");
  });
});
