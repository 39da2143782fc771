// A large file's diff, line by line: worked out off the page's thread, shown
// as a virtualised list (unified, or old and new side by side), unchanged
// stretches folded until the person opens them.
import { type JSX, For, Show, createEffect, createMemo, createSignal, on, onCleanup, onMount } from "solid-js";
import { type LineDiff, diffLines } from "./bigDiff";
import { type Row, lineAt, rows } from "./lines";
import { viewHeight } from "../VirtualList";

const ROW = 18;
// Rows are made and dropped a block at a time: each block is one positioned
// box holding its rows in plain flow, and a block is made ahead of the view
// on each side. Adding rows cost the engine more the more positioned boxes
// the list held (it was one per row), and rows added just ahead of the view
// repainted what was about to be shown.
const BLOCK = 32;
const SHOWN_CHARS = 2000; // of one line; the rest of a very long line is cut

type Pair = { fold: Extract<Row, { kind: "fold" }> } | { left?: Row; right?: Row };

// Side by side: each run of removed lines beside the added lines that follow it.
export function pairRows(list: readonly Row[]): Pair[] {
  const out: Pair[] = [];
  let i = 0;
  while (i < list.length) {
    const r = list[i]!;
    if (r.kind === "fold") {
      out.push({ fold: r });
      i++;
    } else if (r.kind === "same") {
      out.push({ left: r, right: r });
      i++;
    } else {
      const dels: Row[] = [];
      const adds: Row[] = [];
      while (i < list.length && list[i]!.kind === "del") dels.push(list[i++]!);
      while (i < list.length && list[i]!.kind === "add") adds.push(list[i++]!);
      for (let k = 0; k < Math.max(dels.length, adds.length); k++) out.push({ left: dels[k], right: adds[k] });
    }
  }
  return out;
}

const cut = (s: string | undefined) => (s === undefined ? "" : s.length > SHOWN_CHARS ? `${s.slice(0, SHOWN_CHARS)}…` : s);

// What a line's row shows, worked out the first time it comes into view and
// kept: scrolling back costs nothing, and a row is plain text, no reactive
// reads of its own.
interface LineView {
  cls: string;
  a: string; // line numbers, empty for the side without the line
  b: string;
  sign: string;
  textA: string;
  textB: string;
}
const NONE: LineView = { cls: "bd-row bd-none", a: "", b: "", sign: "", textA: "", textB: "" };

// The blocks to make: those in view and `ahead` more on each side.
export function blockRange(scrollTop: number, height: number, count: number, ahead = 1) {
  const top = Math.floor(scrollTop / ROW);
  const bottom = Math.ceil((scrollTop + height) / ROW);
  const blocks = Math.ceil(count / BLOCK);
  const first = Math.min(blocks, Math.max(0, Math.floor(top / BLOCK) - ahead));
  return { first, last: Math.max(first, Math.min(blocks, Math.ceil(bottom / BLOCK) + ahead)) };
}

// A virtualised list of fixed-height rows for the diff: a scroll within the
// blocks made changes nothing; only a block coming into range makes rows.
function Lines<T>(props: { items: readonly T[]; label: string; render: (item: T) => JSX.Element }) {
  let box!: HTMLDivElement;
  const [scrollTop, setScrollTop] = createSignal(0);
  const height = viewHeight(() => box);
  // The blocks ahead of the view come a frame after those in it: the frame
  // that first draws a diff's rows was the longest stretch of its showing (a
  // 4 MiB file: 58-73 ms with them on a loaded 4-core run, 44-47 ms without).
  const [ahead, setAhead] = createSignal(0);
  const range = createMemo(() => blockRange(scrollTop(), height(), props.items.length, ahead()), undefined, {
    equals: (a, b) => a.first === b.first && a.last === b.last,
  });
  // No rows until the view's height is known, and then in the next frame:
  // the diff arrives in a task already long (its lines cut into rows, the
  // list laid out), and a guessed height made half as many rows again,
  // dropped a moment later.
  const [measured, setMeasured] = createSignal(false);
  onMount(() => {
    let frame = requestAnimationFrame(() => {
      setMeasured(true);
      frame = requestAnimationFrame(() => setAhead(1));
    });
    onCleanup(() => cancelAnimationFrame(frame));
  });
  const blocks = createMemo(() => {
    const out: number[] = [];
    if (!measured()) return out;
    for (let k = range().first; k < range().last; k++) out.push(k);
    return out;
  });
  return (
    <div ref={box} class="vlist" tabindex="0" role="listbox" aria-label={props.label} onScroll={() => setScrollTop(box.scrollTop)}>
      <div class="vlist-space" style={{ height: `${props.items.length * ROW}px` }}>
        <For each={blocks()}>
          {(k) => (
            // Keyed by the rows themselves: rows that stay in a block are kept.
            <div class="bd-block" style={{ transform: `translateY(${k * BLOCK * ROW}px)` }}>
              <For each={props.items.slice(k * BLOCK, (k + 1) * BLOCK) as T[]}>
                {(item) => (
                  <div class="vlist-row" role="option" aria-selected="false">
                    {props.render(item)}
                  </div>
                )}
              </For>
            </div>
          )}
        </For>
      </div>
    </div>
  );
}

export function BigDiff(props: { before: string; after: string; mode: "split" | "unified" }) {
  const [diff, setDiff] = createSignal<LineDiff | null>(null);
  const [where, setWhere] = createSignal("");
  const [open, setOpen] = createSignal<ReadonlySet<number>>(new Set());
  let generation = 0;
  createEffect(
    on([() => props.before, () => props.after], ([before, after]) => {
      const mine = ++generation;
      setDiff(null);
      setOpen(new Set<number>());
      void diffLines(before, after).then((d) => {
        if (mine !== generation) return;
        views = new WeakMap();
        setWhere(d.where);
        setDiff(d);
      });
    }),
  );
  // Worked out with every fold closed; the ops are needed only to open one.
  const shown = createMemo(() => {
    const d = diff();
    if (!d) return [];
    return open().size ? rows(d.ops(), 3, open()) : d.shown;
  });
  const pairs = createMemo(() => (props.mode === "split" ? pairRows(shown()) : []));
  const total = () => diff() ?? { add: 0, del: 0 };
  const unfold = (key: number) => setOpen(new Set([...open(), key]));
  // Keyed by the row (the same object while the diff and its folds stand),
  // so a change of layout reuses what was worked out.
  let views = new WeakMap<Row, LineView>();
  const view = (r: Row | undefined): LineView => {
    if (!r || r.kind === "fold") return NONE;
    let v = views.get(r);
    if (v) return v;
    const d = diff()!;
    const hasA = r.kind !== "add";
    const hasB = r.kind !== "del";
    v = {
      cls: `bd-row bd-${r.kind}`,
      a: hasA ? String(r.a + 1) : "",
      b: hasB ? String(r.b + 1) : "",
      sign: r.kind === "add" ? "+" : r.kind === "del" ? "−" : "",
      textA: hasA ? cut(lineAt(props.before, d.startsA, r.a)) : "",
      textB: hasB ? cut(lineAt(props.after, d.startsB, r.b)) : "",
    };
    views.set(r, v);
    return v;
  };
  const Fold = (p: { row: Extract<Row, { kind: "fold" }> }) => (
    <button class="bd-fold" onClick={() => unfold(p.row.key)} title="Show these lines">
      ⋯ {p.row.count.toLocaleString()} unchanged line{p.row.count === 1 ? "" : "s"}
    </button>
  );
  return (
    <div class="big-diff" data-testid="big-diff" data-where={where()}>
      <Show when={diff()} fallback={<p class="quiet pad">Comparing the two versions line by line…</p>}>
        <p class="bd-note quiet">
          A large file, compared line by line: <span class="add">+{total().add.toLocaleString()}</span> <span class="del">−{total().del.toLocaleString()}</span>
        </p>
        <Show
          when={props.mode === "split"}
          fallback={
            <Lines
              items={shown()}
              label="Changed lines"
              render={(r: Row) => {
                if (r.kind === "fold") return <Fold row={r} />;
                // Plain values: the row is made once and never updated.
                const { cls, a, b, sign, textA, textB } = view(r);
                const text = r.kind === "add" ? textB : textA;
                return (
                  <div class={cls}>
                    <span class="bd-no">{a}</span>
                    <span class="bd-no">{b}</span>
                    <span class="bd-sign">{sign}</span>
                    <span class="bd-text">{text}</span>
                  </div>
                );
              }}
            />
          }
        >
          <Lines
            items={pairs()}
            label="Changed lines side by side"
            render={(p: Pair) => {
              if ("fold" in p) return <Fold row={p.fold} />;
              const { cls: leftCls, a, textA } = view(p.left);
              const { cls: rightCls, b, textB } = view(p.right);
              return (
                <div class="bd-pair">
                  <div class={leftCls}>
                    <span class="bd-no">{a}</span>
                    <span class="bd-text">{textA}</span>
                  </div>
                  <div class={rightCls}>
                    <span class="bd-no">{b}</span>
                    <span class="bd-text">{textB}</span>
                  </div>
                </div>
              );
            }}
          />
        </Show>
      </Show>
    </div>
  );
}
