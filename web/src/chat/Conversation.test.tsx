import { afterEach, expect, test, vi } from "vitest";
import { createMemo, createSignal } from "solid-js";
import { render } from "solid-js/web";
import { createStore, produce } from "solid-js/store";
import { Conversation, type ConversationApi } from "./Conversation";

afterEach(() => {
  document.body.innerHTML = "";
});

interface Row {
  n: number;
  text: string;
}

// A resumed session shows its history and its live items as one list made
// for the view; the live items must still update in place.
test("rows of a list joined from store arrays follow changes to their items", () => {
  const [chat, setChat] = createStore({ history: [{ n: -2, text: "earlier" }] as Row[], items: [{ n: 1, text: "working" }] as Row[] });
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => {
    const shown = createMemo(() => [...chat.history, ...chat.items]);
    return <Conversation items={shown()} render={(r: Row) => <p class="row-text">{r.text}</p>} />;
  }, root);
  const texts = () => Array.from(root.querySelectorAll(".row-text")).map((p) => p.textContent);
  expect(texts()).toEqual(["earlier", "working"]);
  setChat(produce((s) => void (s.items[0]!.text = "done")));
  expect(texts()).toEqual(["earlier", "done"]);
  setChat(produce((s) => void s.items.push({ n: 2, text: "next" })));
  expect(texts()).toEqual(["earlier", "done", "next"]);
  dispose();
});

interface Sized {
  n: number;
  h: number;
}

// The spacer below stands for the rows not made, by their estimated heights:
// items appended extend the kept heights, and a list changed anywhere else
// (a media row put between two others) is laid out again.
test("the spacer follows items appended to the list and a row put in its middle", () => {
  const [chat, setChat] = createStore({ items: Array.from({ length: 40 }, (_, i) => ({ n: i + 1, h: 100 })) as Sized[] });
  const [extra, setExtra] = createStore({ rows: [] as Sized[] });
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => {
    // As the chat joins history and media rows: a plain list of store items.
    const shown = createMemo(() => [...chat.items.slice(0, 10), ...extra.rows, ...chat.items.slice(10)]);
    return <Conversation items={shown()} estimate={(r: Sized) => r.h} render={(r: Sized) => <p class="row">{r.n}</p>} />;
  }, root);
  const scroll = root.querySelector<HTMLElement>(".chat-scroll")!;
  const below = () => parseFloat(scroll.lastElementChild!.getAttribute("style")!.replace(/[^0-9.]/g, ""));
  const made = () => Array.from(root.querySelectorAll<HTMLElement>(".chat-row")).map((r) => Number(r.dataset.n));
  // The rows after the last one made are spaced by their heights.
  const check = (heightOf: (n: number) => number, order: number[]) => {
    const at = order.indexOf(made().at(-1)!);
    expect(at).toBeGreaterThanOrEqual(0);
    expect(at).toBeLessThan(order.length - 1);
    expect(below()).toBe(order.slice(at + 1).reduce((a, n) => a + heightOf(n), 0));
  };
  const ns = () => chat.items.map((i) => i.n);
  check(() => 100, ns());
  setChat(produce((s) => void s.items.push(...Array.from({ length: 5 }, (_, i) => ({ n: 41 + i, h: 300 })))));
  check((n) => (n > 40 ? 300 : 100), ns());
  setExtra("rows", [{ n: 10.5, h: 5000 }]);
  check((n) => (n === 10.5 ? 5000 : n > 40 ? 300 : 100), [...ns().slice(0, 10), 10.5, ...ns().slice(10)]);
  dispose();
});

// The view's own jump to the end is answered by a scroll event a frame
// later; more may have arrived by then. That event must not read as the
// person leaving the end, or a streamed answer runs on out of view.
test("the view keeps following when more arrives before its own scroll to the end is answered", async () => {
  const [chat, setChat] = createStore({ items: Array.from({ length: 5 }, (_, i) => ({ n: i + 1, text: `row ${i}` })) as Row[] });
  const root = document.createElement("div");
  document.body.append(root);
  let api: ConversationApi | undefined;
  const dispose = render(() => <Conversation items={chat.items} ref={(a) => (api = a)} render={(r: Row) => <p>{r.text}</p>} />, root);
  const box = root.querySelector<HTMLElement>(".chat-scroll")!;
  // A laid-out view of 500 px over `content` px, as the engine clamps it.
  let content = 2000;
  let top = 0;
  Object.defineProperty(box, "clientHeight", { get: () => 500 });
  Object.defineProperty(box, "scrollHeight", { get: () => content });
  Object.defineProperty(box, "scrollTop", { get: () => top, set: (v: number) => void (top = Math.max(0, Math.min(content - 500, v))) });
  const settle = () => new Promise<void>((r) => queueMicrotask(r));
  const push = async (text: string) => {
    setChat(produce((s) => void s.items.push({ n: s.items.length + 1, text })));
    await settle();
  };
  const scrolled = (to?: number) => {
    if (to !== undefined) top = to;
    box.dispatchEvent(new Event("scroll"));
  };

  await settle(); // the opening's own jumps to the end
  api!.toBottom();
  expect(top).toBe(1500);
  content = 2600; // arrived before the event
  top -= 1; // read back a pixel short, as the engine may
  scrolled();
  content = 3000;
  await push("streamed on");
  expect(top).toBe(2500);

  // The person scrolls up: the view stays where they put it.
  scrolled(1000);
  content = 3400;
  await push("more");
  expect(top).toBe(1000);

  // And back down to the end: it follows again.
  scrolled(2900);
  content = 3800;
  await push("again");
  expect(top).toBe(3300);
  dispose();
});

// A conversation of 400 rows of 100 px with a margin of 600 px, opened at
// its top; its box's scroll is kept here, since nothing is laid out.
function openLong() {
  const items = Array.from({ length: 400 }, (_, i) => ({ n: i + 1, h: 100 }));
  const root = document.createElement("div");
  document.body.append(root);
  const dispose = render(() => <Conversation items={items} estimate={(r: Sized) => r.h} overscan={600} render={(r: Sized) => <p>{r.n}</p>} />, root);
  const box = root.querySelector<HTMLElement>(".chat-scroll")!;
  let top = 0;
  Object.defineProperty(box, "scrollTop", { get: () => top, set: (v: number) => void (top = Math.max(0, Math.min(400 * 100 - 800, v))) });
  const made = () => Array.from(root.querySelectorAll<HTMLElement>(".chat-row"), (r) => Number(r.dataset.n));
  return {
    span: () => [made()[0]!, made().at(-1)!],
    scrolled: (to: number) => {
      top = to;
      box.dispatchEvent(new Event("scroll"));
    },
    dispose,
  };
}

// A jump to where none of the rows made are (the end of a long history come
// in at once, a scroll far off) makes the rows in view in its own task and
// the margin's rows after a frame; a scroll of a few rows keeps its margin.
test("a jump makes the rows in view first and the margin's after a frame; a short scroll keeps the margin", async () => {
  const { span, scrolled, dispose } = openLong();
  // Opened (at its top here, where nothing is laid out) with a view of
  // 800 px, then its margin of 600 px below.
  await vi.waitFor(() => expect(span()).toEqual([1, 15]));

  scrolled(20_000); // rows 201 to 208 are in view
  expect(span()).toEqual([201, 209]);
  await vi.waitFor(() => expect(span()).toEqual([195, 215]));

  scrolled(20_300); // a few rows on: the same margin at once
  expect(span()).toEqual([198, 218]);
  dispose();
});

// A row that notes each item it is made for, in the order made.
function recording() {
  const rendered: number[] = [];
  return {
    rendered,
    row: (r: Sized) => {
      rendered.push(r.n);
      return <p>{r.n}</p>;
    },
  };
}

// Opened while its session's history is still being taken in, the view
// makes no rows: what is at the end then is not the end once all is in.
// Let go, it makes the rows in view at the end, and its margin's a frame on;
// never the rows where the held view stood (the end of the shorter list).
test("opened while held it makes no rows; let go, the rows in view at the end first and the margin's after a frame", async () => {
  const [chat, setChat] = createStore({ items: Array.from({ length: 200 }, (_, i) => ({ n: i + 1, h: 100 })) as Sized[] });
  const [held, setHeld] = createSignal(true);
  const root = document.createElement("div");
  document.body.append(root);
  const { rendered, row } = recording();
  const dispose = render(() => <Conversation items={chat.items} hold={held} estimate={(r: Sized) => r.h} overscan={600} render={row} />, root);
  const box = root.querySelector<HTMLElement>(".chat-scroll")!;
  Object.defineProperty(box, "clientHeight", { get: () => 800 });
  Object.defineProperty(box, "scrollHeight", { get: () => chat.items.length * 100 });
  let top = 0;
  Object.defineProperty(box, "scrollTop", { get: () => top, set: (v: number) => void (top = Math.max(0, Math.min(chat.items.length * 100 - 800, v))) });
  const made = () => Array.from(root.querySelectorAll<HTMLElement>(".chat-row"), (r) => Number(r.dataset.n));
  const span = () => [made()[0], made().at(-1)];
  // Its margin would be set by now.
  await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
  expect(made()).toEqual([]);
  setChat(produce((s) => void s.items.push(...Array.from({ length: 200 }, (_, i) => ({ n: 201 + i, h: 100 })))));
  expect(made()).toEqual([]);
  setHeld(false);
  await new Promise<void>((r) => queueMicrotask(r));
  expect(span()).toEqual([393, 400]);
  await vi.waitFor(() => expect(span()).toEqual([387, 400]));
  expect(rendered.filter((n) => n < 387)).toEqual([]);
  dispose();
});

// A ResizeObserver the test drives by hand: the function answered tells
// every observer that watches an element. Undone by vi.unstubAllGlobals().
function handResizes(): (el: Element) => void {
  const observers: { seen: Element[]; tell: () => void }[] = [];
  vi.stubGlobal(
    "ResizeObserver",
    class {
      seen: Element[] = [];
      constructor(f: ResizeObserverCallback) {
        observers.push({ seen: this.seen, tell: () => f([], this as unknown as ResizeObserver) });
      }
      observe(el: Element) {
        this.seen.push(el);
      }
      unobserve() {}
      disconnect() {}
    },
  );
  return (el) => {
    for (const o of observers) if (o.seen.includes(el)) o.tell();
  };
}

// A conversation in a tab that is hidden has no size, and the engine reads
// its scroll back as 0: taken as a view at its top, it made the first rows
// in a tab no one sees, and the last ones again once shown.
test("hidden, a conversation keeps the rows it had; shown again, it is at its end", async () => {
  const resize = handResizes();
  try {
    const items = Array.from({ length: 200 }, (_, i) => ({ n: i + 1, h: 100 }));
    const root = document.createElement("div");
    document.body.append(root);
    const dispose = render(() => <Conversation items={items} estimate={(r: Sized) => r.h} overscan={0} render={(r: Sized) => <p>{r.n}</p>} />, root);
    const box = root.querySelector<HTMLElement>(".chat-scroll")!;
    let hidden = false;
    let top = 0;
    Object.defineProperty(box, "clientHeight", { get: () => (hidden ? 0 : 800) });
    Object.defineProperty(box, "scrollHeight", { get: () => (hidden ? 0 : items.length * 100) });
    Object.defineProperty(box, "scrollTop", { get: () => (hidden ? 0 : top), set: (v: number) => void (top = hidden ? top : Math.max(0, Math.min(items.length * 100 - 800, v))) });
    const made = () => Array.from(root.querySelectorAll<HTMLElement>(".chat-row"), (r) => Number(r.dataset.n));
    const resized = () => resize(box);
    resized();
    await new Promise<void>((r) => queueMicrotask(r));
    const atEnd = made();
    expect(atEnd.at(-1)).toBe(200);
    hidden = true;
    resized();
    await new Promise<void>((r) => queueMicrotask(r));
    expect(made()).toEqual(atEnd);
    hidden = false;
    resized();
    await new Promise<void>((r) => queueMicrotask(r));
    expect(made()).toEqual(atEnd);
    dispose();
  } finally {
    vi.unstubAllGlobals();
  }
});

// The page holds sessions through one signal for all of them. A view in a
// hidden tab while another session's history comes in, or an item of its
// own comes, keeps the rows it had: taken as a view at its top, it made the
// conversation's first rows where no one sees them.
test("hidden, a conversation keeps its rows when another session is held and let go, and when an item comes", async () => {
  const resize = handResizes();
  try {
    const [chat, setChat] = createStore({ items: Array.from({ length: 200 }, (_, i) => ({ n: i + 1, h: 100 })) as Sized[] });
    const [heldSessions, setHeldSessions] = createSignal<ReadonlySet<string>>(new Set(), { equals: false });
    const root = document.createElement("div");
    document.body.append(root);
    const { rendered, row } = recording();
    const dispose = render(() => <Conversation items={chat.items} hold={() => heldSessions().has("this")} estimate={(r: Sized) => r.h} overscan={0} render={row} />, root);
    const box = root.querySelector<HTMLElement>(".chat-scroll")!;
    let hidden = false;
    let top = 0;
    const height = () => chat.items.length * 100;
    Object.defineProperty(box, "clientHeight", { get: () => (hidden ? 0 : 800) });
    Object.defineProperty(box, "scrollHeight", { get: () => (hidden ? 0 : height()) });
    Object.defineProperty(box, "scrollTop", { get: () => (hidden ? 0 : top), set: (v: number) => void (top = hidden ? top : Math.max(0, Math.min(height() - 800, v))) });
    const made = () => Array.from(root.querySelectorAll<HTMLElement>(".chat-row"), (r) => Number(r.dataset.n));
    const resized = () => resize(box);
    const settle = () => new Promise<void>((r) => queueMicrotask(r));
    resized();
    await settle();
    const atEnd = made();
    expect(atEnd.at(-1)).toBe(200);
    hidden = true;
    resized();
    await settle();
    const before = rendered.length;
    setHeldSessions(new Set(["other"]));
    await settle();
    setHeldSessions(new Set<string>());
    await settle();
    expect(made()).toEqual(atEnd);
    expect(rendered.length).toBe(before);
    setChat(produce((s) => void s.items.push({ n: 201, h: 100 })));
    await settle();
    expect(made().slice(0, atEnd.length)).toEqual(atEnd);
    expect(rendered.slice(before).filter((n) => n < atEnd[0]!)).toEqual([]);
    // Shown again, it is at its new end.
    hidden = false;
    resized();
    await settle();
    expect(made().at(-1)).toBe(201);
    dispose();
  } finally {
    vi.unstubAllGlobals();
  }
});

// After a jump the margin's rows come a stretch at a time, each in a task of
// its own: a whole margin's rows (and their markdown) in one task held the
// page as long as the rows in view did. Each step here is one timer.
test("after opening and after a jump, the margin's rows come two hundred pixels each way per task", async () => {
  vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
  try {
    const { span, scrolled, dispose } = openLong();
    // Every span the rows made go through, one timer at a time, until `last`.
    const steps = async (last: number[]) => {
      const seen = [span()];
      for (let i = 0; i < 20 && String(span()) !== String(last); i++) {
        await Promise.resolve();
        vi.advanceTimersToNextTimer();
        if (String(span()) !== String(seen.at(-1))) seen.push(span());
      }
      return seen;
    };
    // Opened at its top (nothing is laid out here): the rows in view, then below.
    expect(await steps([1, 15])).toEqual([[1, 9], [1, 11], [1, 13], [1, 15]]);
    scrolled(20_000); // rows 201 to 208 are in view
    expect(await steps([195, 215])).toEqual([[201, 209], [199, 211], [197, 213], [195, 215]]);
    dispose();
  } finally {
    vi.useRealTimers();
  }
});
