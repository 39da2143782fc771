// A list that renders only the rows in view (plus a margin), for sidebars of
// hundreds of sessions and lists of thousands of files. Rows have one fixed
// height. j/k (and the arrow keys) move the selection when the list has focus;
// Enter opens the selected row.
import { type Accessor, type JSX, For, Index, Show, createMemo, createSignal, onCleanup, onMount } from "solid-js";

interface ListProps<T> {
  items: readonly T[];
  rowHeight: number;
  overscan?: number;
  selected?: number;
  onSelect?: (index: number) => void;
  onOpen?: (index: number) => void;
  class?: string;
  label?: string;
  // Rows that hold controls of their own (buttons) are the items of a list,
  // the selected one "current": an option's content is one flat text to
  // assistive technologies, and its buttons could be neither heard nor
  // followed by the focus.
  withControls?: boolean;
}

// `render` makes a row for each item as it comes into view. `slot` makes a
// row that follows the item its place holds: rows that leave the view are
// given the items coming in, so scrolling a long list changes a few rows'
// text instead of making new ones (scrolled, the 500-session sidebar's p95
// frame gap was 1.24-1.50x the 20-session one's with rows made anew,
// 1.00-1.20x with rows reused).
export type VirtualListProps<T> = ListProps<T> &
  (
    | { render: (item: T, index: () => number) => JSX.Element; slot?: undefined }
    | { slot: (item: () => T, index: () => number) => JSX.Element; render?: undefined }
  );

// The rows to make: those in view and `overscan` more on each side, at
// least, with both ends moved in whole steps of `overscan` rows. Scrolling
// then changes the rows made only once every few rows: a frame that only
// scrolls is far cheaper for the engine than one that also adds and removes
// rows, even a couple of them.
export function visibleRange(scrollTop: number, height: number, rowHeight: number, count: number, overscan: number) {
  const step = Math.max(1, overscan);
  const top = Math.floor(scrollTop / rowHeight);
  const bottom = Math.ceil((scrollTop + height) / rowHeight);
  const first = Math.max(0, Math.floor((top - overscan) / step) * step);
  const last = Math.min(count, Math.ceil((bottom + overscan) / step) * step);
  return { first, last: Math.max(first, last) };
}

// Which item each reused row holds (-1: none), from the rows held before and
// the range now made: a row whose item is still in the range keeps it, the
// others take the items that came in, and rows are added only when there are
// more items than rows.
export function slotItems(prev: readonly number[], first: number, last: number): number[] {
  const next = prev.slice();
  const kept = new Set<number>();
  for (let k = 0; k < next.length; k++) {
    const j = next[k]!;
    if (j >= first && j < last) kept.add(j);
    else next[k] = -1;
  }
  let free = 0;
  for (let j = first; j < last; j++) {
    if (kept.has(j)) continue;
    while (free < next.length && next[free] !== -1) free++;
    if (free < next.length) next[free] = j;
    else next.push(j);
  }
  while (next.length > 0 && next[next.length - 1] === -1) next.pop();
  return next;
}

// The height of a scrolling box, kept as it is resized (600 until it is laid out).
export function viewHeight(box: () => HTMLElement): Accessor<number> {
  const [height, setHeight] = createSignal(600);
  onMount(() => {
    const el = box();
    setHeight(el.clientHeight || 600);
    const watch = new ResizeObserver(() => setHeight(el.clientHeight || 600));
    watch.observe(el);
    onCleanup(() => watch.disconnect());
  });
  return height;
}

export function VirtualList<T>(props: VirtualListProps<T>) {
  let box!: HTMLDivElement;
  const [scrollTop, setScrollTop] = createSignal(0);
  const height = viewHeight(() => box);
  const range = createMemo(() => visibleRange(scrollTop(), height(), props.rowHeight, props.items.length, props.overscan ?? 8), undefined, {
    equals: (a, b) => a.first === b.first && a.last === b.last,
  });
  // The rows in view, keyed by the items themselves: scrolling makes only
  // the rows that come into view, and keeps the others as they are.
  const shown = createMemo(() => {
    const { first, last } = range();
    return props.items.slice(first, last) as T[];
  });
  const slots = createMemo<number[]>((prev) => slotItems(prev, range().first, range().last), []);
  const reveal = (index: number) => {
    const top = index * props.rowHeight;
    if (top < box.scrollTop) box.scrollTop = top;
    else if (top + props.rowHeight > box.scrollTop + box.clientHeight) box.scrollTop = top + props.rowHeight - box.clientHeight;
  };
  const onKey = (e: KeyboardEvent) => {
    if (!props.onSelect || props.items.length === 0) return;
    const at = props.selected ?? -1;
    let next = at;
    if (e.key === "j" || e.key === "ArrowDown") next = Math.min(props.items.length - 1, at + 1);
    else if (e.key === "k" || e.key === "ArrowUp") next = Math.max(0, at - 1);
    else if (e.key === "Enter" && at >= 0 && props.onOpen) {
      e.preventDefault();
      props.onOpen(at);
      return;
    } else return;
    e.preventDefault();
    props.onSelect(next);
    reveal(next);
  };
  const row = (index: () => number, content: () => JSX.Element) => (
    <div
      class="vlist-row"
      role={props.withControls ? "listitem" : "option"}
      aria-selected={props.withControls ? undefined : props.selected === index()}
      aria-current={props.withControls && props.selected === index() ? "true" : undefined}
      style={{ transform: `translateY(${index() * props.rowHeight}px)`, height: `${props.rowHeight}px` }}
    >
      {content()}
    </div>
  );
  return (
    <div
      ref={box}
      class={`vlist ${props.class ?? ""}`}
      tabindex="0"
      role={props.withControls ? "list" : "listbox"}
      aria-label={props.label}
      onScroll={() => setScrollTop(box.scrollTop)}
      onKeyDown={onKey}
    >
      <div class="vlist-space" style={{ height: `${props.items.length * props.rowHeight}px` }}>
        <Show when={props.slot} fallback={<For each={shown()}>{(item, i) => row(() => range().first + i(), () => props.render!(item, () => range().first + i()))}</For>}>
          {(slot) => (
            <Index each={slots()}>
              {(j) => (
                <Show when={j() >= 0 && j() < props.items.length}>
                  {row(j, () => slot()(() => props.items[j()]!, j))}
                </Show>
              )}
            </Index>
          )}
        </Show>
      </div>
    </div>
  );
}
