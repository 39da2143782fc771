import { afterEach, beforeEach, expect, it, vi } from "vitest";

// The shim only stands in where the engine has none: take the page's away
// before loading it.
beforeEach(() => {
  vi.resetModules();
  vi.useFakeTimers();
  // @ts-expect-error removed on purpose
  delete window.requestIdleCallback;
  // @ts-expect-error removed on purpose
  delete window.cancelIdleCallback;
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => setTimeout(() => cb(performance.now()), 16));
});
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

it("runs idle work once, after a frame, with what is left of that frame", async () => {
  await import("./idle");
  const seen: { didTimeout: boolean; left: number }[] = [];
  window.requestIdleCallback((d) => seen.push({ didTimeout: d.didTimeout, left: d.timeRemaining() }), { timeout: 400 });
  expect(seen).toEqual([]);
  await vi.advanceTimersByTimeAsync(17);
  expect(seen).toHaveLength(1);
  expect(seen[0]!.didTimeout).toBe(false);
  expect(seen[0]!.left).toBeGreaterThan(0);
  expect(seen[0]!.left).toBeLessThanOrEqual(14);
  await vi.advanceTimersByTimeAsync(1000);
  expect(seen).toHaveLength(1);
});

it("runs on its timeout when no frame comes, only then, and not at all once cancelled", async () => {
  // A hidden page: its next frame comes long after.
  vi.stubGlobal("requestAnimationFrame", (cb: FrameRequestCallback) => setTimeout(() => cb(performance.now()), 1000));
  await import("./idle");
  const ran: boolean[] = [];
  window.requestIdleCallback((d) => ran.push(d.didTimeout), { timeout: 400 });
  const dropped = window.requestIdleCallback(() => ran.push(false), { timeout: 400 });
  window.cancelIdleCallback(dropped);
  await vi.advanceTimersByTimeAsync(399);
  expect(ran).toEqual([]);
  await vi.advanceTimersByTimeAsync(1);
  expect(ran).toEqual([true]);
  await vi.advanceTimersByTimeAsync(1000);
  expect(ran).toEqual([true]);
});
