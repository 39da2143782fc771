import { expect, it } from "vitest";
import { Sizes } from "./sizes";

// A binary search over plain running sums: the first item ending below y.
function indexAt(offsets: Float64Array, count: number, y: number): number {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1]! <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The plain running sums, as the list once computed them on every change.
function offsetsOf(values: number[]): Float64Array {
  const out = new Float64Array(values.length + 1);
  values.forEach((v, i) => (out[i + 1] = out[i]! + v));
  return out;
}

it("agrees with plain running sums through many changes, at every position and at the edges", () => {
  let seed = 7;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  for (const n of [0, 1, 2, 3, 17, 64, 1000]) {
    const values = Array.from({ length: n }, () => 1 + Math.floor(random() * 200));
    const sizes = new Sizes(values);
    for (let round = 0; round < 50; round++) {
      if (n) {
        const i = Math.floor(random() * n);
        values[i] = 1 + Math.floor(random() * 400);
        sizes.set(i, values[i]!);
      }
      const o = offsetsOf(values);
      expect(sizes.total()).toBe(o[n]);
      for (const i of [0, Math.floor(n / 2), n]) expect(sizes.before(i)).toBe(o[i]);
      for (const y of [-1, 0, o[Math.floor(n / 3)]!, o[Math.floor(n / 3)]! - 0.5, random() * o[n]!, o[n]!, o[n]! + 5]) {
        expect(sizes.indexAt(y)).toBe(indexAt(o, n, y));
      }
    }
  }
});

it("items added at the end, past its first capacity and between changes, sum as a tree made afresh", () => {
  let seed = 11;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
  for (const start of [0, 1, 5, 16, 100]) {
    const values = Array.from({ length: start }, () => 1 + Math.floor(random() * 200));
    const sizes = new Sizes(values);
    for (let round = 0; round < 300; round++) {
      const v = 1 + Math.floor(random() * 300);
      values.push(v);
      sizes.push(v);
      if (round % 7 === 0) {
        const i = Math.floor(random() * values.length);
        values[i] = 1 + Math.floor(random() * 400);
        sizes.set(i, values[i]!);
      }
      const n = values.length;
      const o = offsetsOf(values);
      expect(sizes.count).toBe(n);
      expect(sizes.total()).toBe(o[n]);
      for (const i of [0, 1, Math.floor(n / 2), n - 1, n]) expect(sizes.before(i)).toBe(o[i]);
      for (const y of [0, o[n - 1]!, o[n - 1]! - 0.5, random() * o[n]!, o[n]!]) expect(sizes.indexAt(y)).toBe(indexAt(o, n, y));
    }
  }
});
