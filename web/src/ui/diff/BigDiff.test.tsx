import { afterEach, expect, test, vi } from "vitest";
import { render } from "solid-js/web";
import { BigDiff, blockRange, pairRows } from "./BigDiff";
import { lineDiff, rows } from "./lines";

let dispose: (() => void) | undefined;
afterEach(() => {
  dispose?.();
  document.body.innerHTML = "";
});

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
  const texts = () => Array.from(document.querySelectorAll(".vlist-row"), (r) => r.textContent);
  // Old and new line numbers, the sign, the text; three lines of context.
  expect(texts()).toEqual([
    "⋯ 17 unchanged lines",
    "1818line 17",
    "1919line 18",
    "2020line 19",
    "21−line 20",
    "21+line 20 changed",
    "22+line 20b",
    "2223line 21",
    "2324line 22",
    "2425line 23",
    "⋯ 16 unchanged lines",
  ]);
  document.querySelector<HTMLButtonElement>(".bd-fold")!.click();
  await vi.waitFor(() => expect(texts()).toContain("11line 0"));
});

// 18 px rows in blocks of 32 (576 px): the view's blocks and one more each side.
test.each([
  ["at the top", 0, 700, 1000, { first: 0, last: 3 }],
  ["inside the second block", 600, 700, 1000, { first: 0, last: 4 }],
  ["far down", 18 * 500, 700, 1000, { first: 14, last: 18 }],
  ["at the end", 18 * 1000 - 700, 700, 1000, { first: 29, last: 32 }],
  ["a short list", 0, 700, 11, { first: 0, last: 1 }],
  ["no rows", 0, 700, 0, { first: 0, last: 0 }],
])("the rows made %s cover the view", (_, top, height, count, want) => {
  const r = blockRange(top, height, count);
  expect(r).toEqual(want);
  // Every row in view is in a block made.
  expect(r.first * 32).toBeLessThanOrEqual(Math.floor(top / 18));
  expect(Math.min(count, r.last * 32)).toBeGreaterThanOrEqual(Math.min(count, Math.ceil((top + height) / 18)));
});
