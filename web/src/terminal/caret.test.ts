// The caret in a focused terminal's textarea is set afresh a moment after
// the last key, click, focus or cursor move, and again while the focus stays: never
// while text is composed or the window has no focus, and no longer once
// the focus left the terminal.
import { afterEach, expect, test, vi } from "vitest";
import { CARET_AGAIN_MS, CARET_REST_MS, createXterm } from "./xterm";

const noop = { onData: () => {}, onResize: () => {}, onLink: () => {}, light: false, scrollback: 1000 };

afterEach(() => {
  vi.useRealTimers();
  vi.restoreAllMocks();
  document.body.replaceChildren();
});

function focusedTerminal() {
  const el = document.createElement("div");
  Object.defineProperty(el, "clientWidth", { value: 400 });
  Object.defineProperty(el, "clientHeight", { value: 200 });
  document.body.append(el);
  const x = createXterm(el, noop);
  const area = x.term.textarea!;
  const sets = vi.spyOn(area, "setSelectionRange");
  area.focus();
  expect(document.activeElement).toBe(area);
  return { x, el, area, sets };
}

test.each<[string, (t: ReturnType<typeof focusedTerminal>) => void, number[]]>([
  // Times are after the focus; the counts are the caret's settings by then.
  ["at rest, once after the focus and again while it stays", () => {}, [0, 1, 2, 3]],
  ["the focus gone, no more", ({ area }) => setTimeout(() => area.blur(), CARET_REST_MS + 10), [0, 1, 1, 1]],
  [
    "text being composed is left alone",
    ({ area }) => area.dispatchEvent(new CompositionEvent("compositionstart")),
    [0, 0, 0, 0],
  ],
  ["the window without the focus, none", () => vi.spyOn(document, "hasFocus").mockReturnValue(false), [0, 0, 0, 0]],
  [
    "the focus back in the window, again",
    () => {
      const has = vi.spyOn(document, "hasFocus").mockReturnValue(false);
      setTimeout(() => has.mockReturnValue(true), CARET_REST_MS + 10);
    },
    [0, 0, 1, 2],
  ],
  [
    "a key puts the next one off",
    ({ area }) => setTimeout(() => area.dispatchEvent(new KeyboardEvent("keyup", { key: "a" })), CARET_REST_MS + CARET_AGAIN_MS - 10),
    [0, 1, 1, 2],
  ],
])("the caret is set afresh: %s", (_what, meanwhile, counts) => {
  vi.useFakeTimers();
  const t = focusedTerminal();
  meanwhile(t);
  const at = [CARET_REST_MS - 10, CARET_REST_MS + 10, CARET_REST_MS + CARET_AGAIN_MS + 10, CARET_REST_MS + 2 * CARET_AGAIN_MS + 10];
  let now = 0;
  const seen: number[] = [];
  for (const time of at) {
    vi.advanceTimersByTime(time - now);
    now = time;
    seen.push(t.sets.mock.calls.length);
  }
  expect(seen).toEqual(counts);
  t.x.dispose();
  vi.advanceTimersByTime(10 * CARET_AGAIN_MS);
  expect(t.sets.mock.calls.length).toBe(counts[counts.length - 1]);
});

// Times after the focus's own setting; the counts are the settings since then.
test.each<[string, number[], number[], number]>([
  // A prompt drawn after the caret was set: once more a moment later, not before.
  ["output after the setting", [CARET_REST_MS + 20], [CARET_REST_MS + 20 + CARET_REST_MS - 10, CARET_REST_MS + 20 + CARET_REST_MS + 10], 0],
  // Output every 100 ms for 5 s: it does not put the setting off.
  ["steady output", Array.from({ length: 50 }, (_, i) => CARET_REST_MS + 20 + i * 100), [CARET_REST_MS + 20 + 5000], 4],
])("a cursor moved by output: %s", async (_what, writes, at, least) => {
  vi.useFakeTimers();
  const t = focusedTerminal();
  let now = 0;
  const step = async (to: number) => {
    await vi.advanceTimersByTimeAsync(to - now);
    now = to;
  };
  await step(CARET_REST_MS + 10);
  const before = t.sets.mock.calls.length;
  expect(before).toBe(1);
  const seen: number[] = [];
  const times = [...writes.map((w) => [w, "w"] as const), ...at.map((a) => [a, "a"] as const)].sort((a, b) => a[0] - b[0]);
  for (const [time, what] of times) {
    await step(time);
    if (what === "w") t.x.write(new TextEncoder().encode("x"));
    else seen.push(t.sets.mock.calls.length - before);
  }
  if (least) expect(seen[0]).toBeGreaterThanOrEqual(least);
  else expect(seen).toEqual([0, 1]);
  t.x.dispose();
});
