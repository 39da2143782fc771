// The heights of a long list's items and their running sums, kept so that
// one item's new height costs a few steps, not a pass over every item
// (a Fenwick tree): a conversation of 10,000 items measures a few rows per
// frame while it scrolls.
export class Sizes {
  readonly count: number;
  private readonly own: Float64Array;
  private readonly tree: Float64Array;
  private readonly top: number; // the highest power of two within count

  constructor(values: ArrayLike<number>) {
    const n = values.length;
    this.count = n;
    this.own = Float64Array.from(values);
    this.tree = new Float64Array(n + 1);
    for (let i = 1; i <= n; i++) {
      this.tree[i]! += this.own[i - 1]!;
      const up = i + (i & -i);
      if (up <= n) this.tree[up]! += this.tree[i]!;
    }
    let top = 1;
    while (top * 2 <= n) top *= 2;
    this.top = n ? top : 0;
  }

  size(i: number): number {
    return this.own[i]!;
  }

  set(i: number, value: number): void {
    const delta = value - this.own[i]!;
    if (delta === 0) return;
    this.own[i] = value;
    for (let j = i + 1; j <= this.count; j += j & -j) this.tree[j]! += delta;
  }

  // Where item `i` starts: the sum of the sizes before it.
  before(i: number): number {
    let sum = 0;
    for (let j = Math.min(i, this.count); j > 0; j -= j & -j) sum += this.tree[j]!;
    return sum;
  }

  total(): number {
    return this.before(this.count);
  }

  // The first item that ends below `y` (count when none does).
  indexAt(y: number): number {
    let pos = 0;
    let rest = y;
    for (let step = this.top; step > 0; step >>= 1) {
      const next = pos + step;
      if (next <= this.count && this.tree[next]! <= rest) {
        pos = next;
        rest -= this.tree[next]!;
      }
    }
    return pos;
  }
}
