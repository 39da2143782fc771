import { expect, it } from "vitest";
import { render } from "solid-js/web";
import { VirtualList, slotItems, visibleRange } from "./VirtualList";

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

it.each([
  // Nothing held yet: one row per item.
  ["a first range", [], 0, 4, [0, 1, 2, 3]],
  // Moved down a step: kept items stay in their rows, freed rows take the new ones.
  ["a step down", [0, 1, 2, 3], 2, 6, [4, 5, 2, 3]],
  ["a step up", [4, 5, 2, 3], 0, 4, [0, 1, 2, 3]],
  // More items than rows: rows are added at the end.
  ["a wider range", [0, 1], 0, 4, [0, 1, 2, 3]],
  // Fewer: the rows left over hold nothing, and none is kept at the end.
  ["a narrower range", [4, 5, 2, 3], 2, 4, [-1, -1, 2, 3]],
  ["a range past the rows' items", [0, 1, 2], 1, 2, [-1, 1]],
  ["an emptied list", [0, 1, 2], 0, 0, []],
])("%s: the rows' items", (_, prev, first, last, want) => {
  const got = slotItems(prev, first, last);
  expect(got).toEqual(want);
  // Every item of the range is held once.
  expect(got.filter((j) => j >= 0).sort((a, b) => a - b)).toEqual(Array.from({ length: last - first }, (_, k) => first + k));
});

// The reused rows in a page: each shows the item at its place, and a scroll
// gives the rows that left the view to the items that came in.
it("reused rows follow the items their places are given", () => {
  const items = Array.from({ length: 200 }, (_, i) => ({ n: i }));
  const root = document.createElement("div");
  document.body.append(root);
  let made = 0;
  const dispose = render(
    () => (
      <VirtualList
        items={items}
        rowHeight={26}
        slot={(item, index) => {
          made++;
          return <span data-n={item().n} data-at={index()}>{`item ${item().n}`}</span>;
        }}
      />
    ),
    root,
  );
  try {
    const box = root.querySelector<HTMLElement>(".vlist")!;
    let top = 0;
    Object.defineProperty(box, "scrollTop", { get: () => top, set: (v: number) => void (top = v) });
    const shown = () =>
      [...root.querySelectorAll<HTMLElement>(".vlist-row")].map((row) => {
        const at = Number(/translateY\((\d+)px\)/.exec(row.style.transform)![1]) / 26;
        const span = row.querySelector("span")!;
        return { at, n: Number(span.dataset.n), text: span.textContent, node: span };
      });
    // Until it is laid out the view is taken as 600 px: 24 rows and 8 more.
    const before = shown();
    expect(before.map((r) => r.at).sort((a, b) => a - b)).toEqual(Array.from({ length: 32 }, (_, k) => k));
    expect(made).toBe(32);

    top = 26 * 100;
    box.dispatchEvent(new Event("scroll"));
    const after = shown();
    expect(after.map((r) => r.at).sort((a, b) => a - b)).toEqual(Array.from({ length: 48 }, (_, k) => 88 + k));
    for (const r of after) {
      expect(r.n).toBe(r.at);
      expect(r.text).toBe(`item ${r.at}`);
    }
    // The 32 rows were given new items; only the 16 more the range needs were made.
    expect(made).toBe(48);
    expect(after.filter((r) => before.some((b) => b.node === r.node))).toHaveLength(32);
  } finally {
    dispose();
    root.remove();
  }
});
