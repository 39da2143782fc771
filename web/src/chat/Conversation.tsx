// A conversation of any length: only the items near the view are in the
// page. Items have heights of their own, measured once they are shown and
// guessed before; spacers above and below stand for the rest. While the
// person is at the bottom, the view follows what arrives.
import { type JSX, For, batch, createEffect, createMemo, createSignal, onCleanup, onMount, untrack } from "solid-js";
import { $RAW } from "solid-js/store";
import { Sizes } from "./sizes";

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
  // Told, nearest first, of the items just beyond the rows made each time
  // the range moves: what they will need can be made ready before they come.
  ahead?: (items: readonly T[]) => void;
  // While true, the rows made and the space around them stay as they are:
  // items that come are laid out, and shown once it is false again.
  hold?: () => boolean;
}

// How far beyond the rows made `ahead` looks, each way.
const AHEAD_PX = 1500;

// How much farther each way the rows made reach, per task, after a jump.
const WIDEN_PX = 200;

export interface ConversationApi {
  toBottom(): void;
  atBottom(): boolean;
  element(): HTMLDivElement;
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
  // The first task makes only the rows in view; the rows beyond it (for
  // smooth scrolling) follow from a frame later, in tasks of their own.
  const [margin, setMargin] = createSignal(0);
  let follow = true;

  const guess = (item: T) => heights.get(item.n) ?? props.estimate?.(item) ?? 64;
  // Whether this view is held, as a value of its own: the page's signal of
  // held sessions changes for any session's history, and every view read
  // through it took its range again and moved to its end each time.
  const held = createMemo(() => !!props.hold?.());

  // Kept from one list to the next: a list that only grew at its end (the
  // usual change: an item came) adds the new items' heights to the tree; any
  // other change makes it again. Each item is read through its raw object,
  // so a long conversation's thousands of items are plain reads here, not
  // thousands of tracked ones. (Not `unwrap` of the list: given a plain
  // array of store items, as a history joined with the live items is, it
  // puts the raw objects in that array in place of the items, and the rows
  // made from them never change again.)
  let kept: unknown[] = []; // the list's entries as last laid out
  let sizes = new Sizes([]);
  let where = new Map<number, number>();
  const layout = createMemo(() => {
    const list = props.items;
    const count = list.length;
    return untrack(() => {
      // The entries of the array behind the list: a store's raw items, or
      // the items of a plain list; compared as they are, without a read
      // through the store.
      const entries = rawOf(list) as readonly unknown[];
      let from = count >= kept.length ? kept.length : 0;
      for (let i = 0; i < from; i++) {
        if (entries[i] !== kept[i]) {
          from = 0;
          break;
        }
      }
      if (from === 0) {
        kept = [];
        where = new Map();
        const values = new Float64Array(count);
        for (let i = 0; i < count; i++) {
          const item = rawOf(entries[i] as T);
          where.set(item.n, i);
          values[i] = guess(item);
          kept.push(entries[i]);
        }
        sizes = new Sizes(values);
      } else {
        for (let i = from; i < count; i++) {
          const item = rawOf(entries[i] as T);
          where.set(item.n, i);
          sizes.push(guess(item));
          kept.push(entries[i]);
        }
      }
      return { sizes, where };
    });
  });

  // A jump (a scroll far off, a long history come in at once) lands where
  // none of the rows made are: that task makes only the rows in view, and
  // the margin's follow from a frame later, as when the list opens, a
  // stretch of WIDEN_PX each way per task: a whole margin's rows and their
  // markdown in one task held the page as long as the rows in view.
  const [reach, setReach] = createSignal(Number.POSITIVE_INFINITY);
  const narrow = () => reach() < margin();
  let made = { first: 0, last: 0 };
  let widenFrame = 0;
  let widenTimer: ReturnType<typeof setTimeout> | undefined;
  const widen = () => {
    const next = reach() + WIDEN_PX;
    setReach(next >= margin() ? Number.POSITIVE_INFINITY : next);
    if (narrow()) widenTimer = setTimeout(widen, 0);
  };
  const widenLater = () => {
    if (narrow()) return;
    setReach(0);
    widenFrame = requestAnimationFrame(() => (widenTimer = setTimeout(widen, 0)));
  };
  onCleanup(() => {
    cancelAnimationFrame(widenFrame);
    clearTimeout(widenTimer);
  });
  // Opened while held, it makes no rows yet: those at the end now are not
  // the ones at the end once all is in, and making them, beside the task
  // that opened it, held the page for as long again.
  // Let go while following, the view belongs at the new end until it has
  // been put there (or scrolled): where its last scroll event left it is the
  // end of the shorter list it held, and the rows made there were made
  // again at the end once the view moved, in the same task.
  let wasHeld = false;
  let toEnd = false;
  const range = createMemo(() => {
    version();
    const { sizes } = layout();
    if (held()) {
      wasHeld = true;
      return made;
    }
    if (wasHeld) (wasHeld = false), (toEnd = follow);
    const count = sizes.count;
    const end = Math.max(0, sizes.total() - viewHeight());
    const top = toEnd ? end : Math.min(scrollTop(), end);
    const around = Math.min(margin(), reach());
    let first = sizes.indexAt(Math.max(0, top - around));
    let last = Math.min(count, sizes.indexAt(top + viewHeight() + around) + 1);
    // (None made yet, once let go: the rows in view first all the same.)
    if (around > 0 && last > first && (made.last <= made.first || first >= made.last || last <= made.first)) {
      first = sizes.indexAt(top);
      last = Math.min(count, sizes.indexAt(top + viewHeight()) + 1);
      queueMicrotask(widenLater);
    }
    made = { first, last };
    return made;
  });

  // The spacers above and below the rows made.
  let spaced = { above: 0, below: 0 };
  const spacers = createMemo(() => {
    version();
    const { sizes } = layout();
    const { first, last } = range();
    if (held() && spaced.above + spaced.below > 0) return spaced;
    return (spaced = { above: sizes.before(first), below: Math.max(0, sizes.total() - sizes.before(last)) });
  });

  const shown = createMemo(() => {
    const { first, last } = range();
    return props.items.slice(first, last);
  });

  createEffect(() => {
    const { first, last } = range();
    const tell = props.ahead;
    if (!tell) return;
    untrack(() => {
      const { sizes } = layout();
      const lo = sizes.indexAt(Math.max(0, sizes.before(first) - AHEAD_PX));
      const hi = Math.min(sizes.count, sizes.indexAt(sizes.before(last) + AHEAD_PX) + 1);
      const entries = rawOf(props.items) as readonly T[];
      const near: T[] = [];
      for (let below = last, above = first - 1; below < hi || above >= lo; below++, above--) {
        if (below < hi) near.push(rawOf(entries[below]!));
        if (above >= lo) near.push(rawOf(entries[above]!));
      }
      tell(near);
    });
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
      heights.set(n, h);
      const at = layout().where.get(n);
      // A row first measured at the height it was guessed at changes no
      // range: scrolling through rows never shown would otherwise lay the
      // view out again for each row that came in.
      if (old === undefined && at !== undefined && layout().sizes.size(at) === h) continue;
      // An item above the view that grew or shrank moves what the person reads.
      if (el.offsetTop + (old ?? h) <= box.scrollTop) shift += h - (old ?? h);
      if (at !== undefined) layout().sizes.set(at, h);
      changed = true;
    }
    if (!changed) return;
    setVersion((v) => v + 1);
    if (follow) queueMicrotask(toBottom);
    else if (shift) box.scrollTop += shift;
  });

  // Where toBottom last put the view. Its scroll event comes a frame later,
  // when more may have arrived below: a view at or past that point was not
  // moved away from the end by the person, and keeps following.
  let pinned = Number.POSITIVE_INFINITY;
  // Hidden (its tab is not shown), the view has no size and its scroll reads
  // back as 0: taken as its place, an item that came made the first rows of
  // the conversation in a tab no one sees. It goes to the end once shown.
  let hidden = false;
  const toBottom = () => {
    if (hidden) return;
    box.scrollTop = box.scrollHeight;
    pinned = box.scrollTop;
    toEnd = false;
    setScrollTop(box.scrollTop);
  };
  const atBottom = () => box.scrollHeight - box.scrollTop - box.clientHeight < 48;

  onMount(() => {
    setViewHeight(box.clientHeight || 800);
    // A conversation in a tab that is hidden has no size: it keeps its rows
    // and where it stood. Taken as a view at its top (the engine reads a
    // hidden box's scroll back as 0), it made the first rows instead, in a
    // tab no one sees, and the last ones again when shown.
    const sized = new ResizeObserver(() => {
      hidden = !box.clientHeight;
      if (hidden) return;
      setViewHeight(box.clientHeight);
      if (follow) toBottom();
    });
    sized.observe(box);
    onCleanup(() => {
      sized.disconnect();
      watch.disconnect();
    });
    props.ref?.({ toBottom, atBottom, element: () => box });
    toBottom();
    let timer: ReturnType<typeof setTimeout> | undefined;
    const frame = requestAnimationFrame(
      () =>
        (timer = setTimeout(() => {
          batch(() => {
            setMargin(props.overscan ?? 600);
            setReach(0);
          });
          widen();
        }, 0)),
    );
    onCleanup(() => {
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    });
  });

  // New items while following: stay at the end (once the rows may move).
  createMemo(() => {
    props.items.length;
    if (follow && !held()) queueMicrotask(toBottom);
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
        toEnd = false;
        setScrollTop(box.scrollTop);
        // (Two pixels of slack: the engine reads fractional positions back rounded.)
        if (!(follow && box.scrollTop >= pinned - 2)) follow = atBottom();
      }}
    >
      <div style={{ height: `${spacers().above}px` }} aria-hidden="true" />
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
      <div style={{ height: `${spacers().below}px` }} aria-hidden="true" />
    </div>
  );
}
