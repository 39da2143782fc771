import { expect, it } from "vitest";
import { visibleRange } from "./VirtualList";

// 26 px rows, a view of 10 rows, 8 more each side in steps of 8.
it.each([
  ["at the top", 0, { first: 0, last: 24 }],
  // Scrolled a few rows: the rows made stay the same, no row is added.
  ["two rows down", 52, { first: 0, last: 24 }],
  ["seven rows down", 182, { first: 0, last: 32 }],
  ["far down", 26 * 500 + 13, { first: 488, last: 520 }],
  ["at the end", 26 * 990, { first: 976, last: 1000 }],
])("%s", (_, top, want) => {
  const r = visibleRange(top, 260, 26, 1000, 8);
  expect(r).toEqual(want);
  // Every row in view is made.
  expect(r.first).toBeLessThanOrEqual(Math.floor(top / 26));
  expect(r.last).toBeGreaterThanOrEqual(Math.min(1000, Math.ceil((top + 260) / 26)));
});

it("an empty list makes nothing", () => {
  expect(visibleRange(0, 260, 26, 0, 8)).toEqual({ first: 0, last: 0 });
});
