// A terminal drawn late (its code still loading) takes the focus only if
// the person did nothing meanwhile.
import { afterEach, beforeEach, expect, test, vi } from "vitest";

const focused: string[] = [];

async function settle(): Promise<void> {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}

function host(id: string): HTMLElement {
  const el = document.createElement("div");
  el.id = id;
  Object.defineProperty(el, "clientWidth", { value: 400 });
  Object.defineProperty(el, "clientHeight", { value: 200 });
  document.body.append(el);
  return el;
}

beforeEach(() => {
  focused.length = 0;
  vi.resetModules();
  vi.doMock("./xterm", () => ({
    createXterm: (el: HTMLElement) => ({
      term: {},
      write: (_d: Uint8Array, parsed?: () => void) => parsed?.(),
      fit: () => {},
      focus: () => focused.push(el.id),
      gpu: () => {},
      dispose: () => {},
    }),
  }));
});
afterEach(() => {
  vi.doUnmock("./xterm");
  document.body.replaceChildren();
});

test.each<[string, (() => void) | null, string[]]>([
  ["nothing happened meanwhile: it takes the focus", null, ["a"]],
  ["a click elsewhere meanwhile keeps its focus", () => document.body.dispatchEvent(new Event("pointerdown", { bubbles: true })), []],
  ["a key meanwhile keeps its focus", () => document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "k", ctrlKey: true, bubbles: true })), []],
  ["a click into the terminal itself meanwhile: it takes the focus", () => document.getElementById("a")!.dispatchEvent(new Event("pointerdown", { bubbles: true })), ["a"]],
])("a terminal drawn later: %s", async (_what, meanwhile, expected) => {
  const t = await import("./terminals");
  t.mountTerminal("a", host("a"));
  t.showTerminal("a", true, true);
  meanwhile?.();
  await settle();
  expect(focused).toEqual(expected);
  t.forgetTerminal("a");
});

test("a terminal shown without the focus, then another focused, does not take it when drawn", async () => {
  const t = await import("./terminals");
  t.mountTerminal("a", host("a"));
  t.mountTerminal("b", host("b"));
  t.showTerminal("a", true, true);
  t.showTerminal("a", true, false);
  await settle();
  expect(focused).toEqual([]);
  t.forgetTerminal("a");
  t.forgetTerminal("b");
});
