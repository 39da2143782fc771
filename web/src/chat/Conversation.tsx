// A conversation of any length: only the items near the view are in the
// page. Items have heights of their own, measured once they are shown and
// guessed before; spacers above and below stand for the rest. While the
// person is at the bottom, the view follows what arrives.
import { type JSX, For, createMemo, createSignal, onCleanup, onMount, untrack } from "solid-js";
import { $RAW } from "solid-js/store";

function rawOf<T>(item: T): T {
  return ((item as { [$RAW]?: T })[$RAW] ?? item) as T;
}

export interface ConversationProps<T extends { n: number }> {
  items: readonly T[];
  render: (item: T) => JSX.Element;
  estimate?: (item: T) => number;
  overscan?: number; // px beyond the view on each side
  label?: string;
  ref?: (api: ConversationApi) => void;
}

export interface ConversationApi {
  toBottom(): void;
  atBottom(): boolean;
  element(): HTMLDivElement;
}

// The first index whose item ends below `y`, in a list of start offsets.
export function indexAt(offsets: Float64Array, count: number, y: number): number {
  let lo = 0;
  let hi = count;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (offsets[mid + 1]! <= y) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

export function Conversation<T extends { n: number }>(props: ConversationProps<T>) {
  let box!: HTMLDivElement;
  const heights = new Map<number, number>();
  const [version, setVersion] = createSignal(0);
  // A conversation opens at its end: until the first scroll the range is
  // taken from the bottom, so only the last rows are made, not the first
  // ones and then the last.
  const [scrollTop, setScrollTop] = createSignal(Number.POSITIVE_INFINITY);
  const [viewHeight, setViewHeight] = createSignal(800);
  let follow = true;

  const guess = (item: T) => heights.get(item.n) ?? props.estimate?.(item) ?? 64;

  // Recomputed when the count or a measured height changes; each item is
  // read through its raw object, so a long conversation's thousands of items
  // are plain reads here, not thousands of tracked ones. (Not `unwrap` of
  // the list: given a plain array of store items, as a history joined with
  // the live items is, it puts the raw objects in that array in place of
  // the items, and the rows made from them never change again.)
  const offsets = createMemo(() => {
    version();
    const count = props.items.length;
    const out = new Float64Array(count + 1);
    untrack(() => {
      const items = rawOf(props.items);
      for (let i = 0; i < count; i++) out[i + 1] = out[i]! + guess(rawOf(items[i]!));
    });
    return out;
  });

  const range = createMemo(() => {
    const o = offsets();
    const count = props.items.length;
    const margin = props.overscan ?? 600;
    const top = Math.min(scrollTop(), Math.max(0, o[count]! - viewHeight()));
    const first = indexAt(o, count, Math.max(0, top - margin));
    const last = Math.min(count, indexAt(o, count, top + viewHeight() + margin) + 1);
    return { first, last };
  });

  const shown = createMemo(() => {
    const { first, last } = range();
    return props.items.slice(first, last);
  });

  const watch = new ResizeObserver((entries) => {
    let changed = false;
    let shift = 0;
    for (const entry of entries) {
      const el = entry.target as HTMLElement;
      const n = Number(el.dataset.n);
      const h = el.offsetHeight;
      const old = heights.get(n);
      if (old === h || h === 0) continue;
      // An item above the view that grew or shrank moves what the person reads.
      if (el.offsetTop + (old ?? h) <= box.scrollTop) shift += h - (old ?? h);
      heights.set(n, h);
      changed = true;
    }
    if (!changed) return;
    setVersion((v) => v + 1);
    if (follow) queueMicrotask(toBottom);
    else if (shift) box.scrollTop += shift;
  });

  const toBottom = () => {
    box.scrollTop = box.scrollHeight;
    setScrollTop(box.scrollTop);
  };
  const atBottom = () => box.scrollHeight - box.scrollTop - box.clientHeight < 48;

  onMount(() => {
    setViewHeight(box.clientHeight || 800);
    const sized = new ResizeObserver(() => {
      setViewHeight(box.clientHeight || 800);
      if (follow) toBottom();
    });
    sized.observe(box);
    onCleanup(() => {
      sized.disconnect();
      watch.disconnect();
    });
    props.ref?.({ toBottom, atBottom, element: () => box });
    toBottom();
  });

  // New items while following: stay at the end.
  createMemo(() => {
    props.items.length;
    if (follow) queueMicrotask(toBottom);
  });

  return (
    <div
      ref={box}
      class="chat-scroll"
      role="log"
      aria-label={props.label}
      aria-live="polite"
      tabindex="-1"
      onScroll={() => {
        setScrollTop(box.scrollTop);
        follow = atBottom();
      }}
    >
      <div style={{ height: `${offsets()[range().first] ?? 0}px` }} aria-hidden="true" />
      <For each={shown()}>
        {(item) => (
          <div
            class="chat-row"
            data-n={item.n}
            ref={(el) => {
              watch.observe(el);
              onCleanup(() => watch.unobserve(el));
            }}
          >
            {props.render(item)}
          </div>
        )}
      </For>
      <div
        style={{ height: `${Math.max(0, (offsets()[props.items.length] ?? 0) - (offsets()[range().last] ?? 0))}px` }}
        aria-hidden="true"
      />
    </div>
  );
}
