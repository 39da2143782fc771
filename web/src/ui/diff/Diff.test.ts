import { afterEach, expect, test, vi } from "vitest";

// Which of the editor's chunks have been asked for, in order.
const loaded = vi.hoisted(() => [] as string[]);
vi.mock("@codemirror/state", async (real) => {
  loaded.push("state");
  return real();
});
vi.mock("@codemirror/view", async (real) => {
  loaded.push("view");
  return real();
});

afterEach(() => vi.unstubAllGlobals());

test("a view's prefetch starts the editor's chunks while no frame is drawn", async () => {
  // A page that draws no frame while it waits on its data.
  const frame = vi.fn();
  vi.stubGlobal("requestAnimationFrame", frame);
  const { prefetchDiffEditor } = await import("./Diff");
  prefetchDiffEditor();
  expect(loaded).toEqual([]);
  await vi.waitFor(() => expect(loaded).toEqual(["state", "view"]));
});
