// The heights of a long list's items and their running sums, kept so that
// one item's new height costs a few steps, not a pass over every item
// (a Fenwick tree): a conversation of 10,000 items measures a few rows per
// frame while it scrolls, and an item added at the end costs the same few
// steps, not a new tree.
export class Sizes {
  count: number;
  private own: Float64Array;
  private tree: Float64Array;
  private top: number; // the highest power of two within count

  constructor(values: ArrayLike<number>) {
    const n = values.length;
    this.count = n;
    this.own = new Float64Array(Math.max(16, n));
    this.own.set(values);
    this.tree = new Float64Array(this.own.length + 1);
    for (let i = 1; i <= n; i++) {
      this.tree[i]! += this.own[i - 1]!;
      const up = i + (i & -i);
      if (up <= n) this.tree[up]! += this.tree[i]!;
    }
    this.top = 0;
    while (this.top * 2 <= n) this.top = this.top * 2 || 1;
  }

  // One more item at the end: its node sums itself and the items its span
  // covers before it, which are already in the tree.
  push(value: number): void {
    if (this.count === this.own.length) {
      const own = new Float64Array(this.own.length * 2);
      own.set(this.own);
      const tree = new Float64Array(own.length + 1);
      tree.set(this.tree);
      this.own = own;
      this.tree = tree;
    }
    const i = ++this.count;
    this.own[i - 1] = value;
    this.tree[i] = value + this.before(i - 1) - this.before(i - (i & -i));
    if (this.top * 2 <= i) this.top = this.top * 2 || 1;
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
