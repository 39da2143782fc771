// A large file's diff, line by line: worked out off the page's thread, shown
// as a virtualised list (unified, or old and new side by side), unchanged
// stretches folded until the person opens them.
import { type JSX, For, Show, createEffect, createMemo, createSignal, on, onCleanup, onMount } from "solid-js";
import { type LineDiff, diffLines } from "./bigDiff";
import { type Row as DiffRow, lineAt, rows } from "./lines";
import { viewHeight } from "../VirtualList";
import { clip } from "../../state/text";

const ROW = 18;
// Rows are made and dropped a block at a time: each block is one positioned
// box holding its rows in plain flow, and a block is made ahead of the view
// on each side. Adding rows cost the engine more the more positioned boxes
// the list held (it was one per row), and rows added just ahead of the view
// repainted what was about to be shown.
const BLOCK = 32;
const SHOWN_CHARS = 2000; // of one line; the rest of a very long line is cut

type Pair = { fold: Extract<DiffRow, { kind: "fold" }> } | { left?: DiffRow; right?: DiffRow };

// Side by side: each run of removed lines beside the added lines that follow it.
export function pairRows(list: readonly DiffRow[]): Pair[] {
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
      const dels: DiffRow[] = [];
      const adds: DiffRow[] = [];
      while (i < list.length && list[i]!.kind === "del") dels.push(list[i++]!);
      while (i < list.length && list[i]!.kind === "add") adds.push(list[i++]!);
      for (let k = 0; k < Math.max(dels.length, adds.length); k++) out.push({ left: dels[k], right: adds[k] });
    }
  }
  return out;
}

const cut = (s: string | undefined) => (s === undefined ? "" : clip(s, SHOWN_CHARS + 1));

// What a line's row shows, worked out the first time it comes into view and
// kept: scrolling back costs nothing, and a row is plain text, no reactive
// reads of its own.
interface LineView {
  cls: string;
  // The line numbers (empty for the side without the line) and the sign, as
  // one run of text in columns padded with no-break spaces, which never fold:
  // the row needs no kept spaces for them (see keepsSpaces).
  gutter: string; // unified: old number, new number, sign
  gutterA: string; // side by side: the old side's number
  gutterB: string;
  textA: string;
  textB: string;
  // Each text's class: whether it keeps its spaces.
  clsA: string;
  clsB: string;
}
const NONE: LineView = { cls: "bd-row bd-none", gutter: "", gutterA: "", gutterB: "", textA: "", textB: "", clsA: "bd-text", clsB: "bd-text" };
const NUMBER = 6; // characters a line number's column holds
const PAD = "\u00a0";
const textClass = (text: string) => (keepsSpaces(text) ? "bd-text bd-pre" : "bd-text");

// Whether a line's text has spaces a browser would fold: a run of them, a
// tab, or one at either end. Only such a line's text keeps its spaces
// (white-space: pre); the rest do not need to. Kept spaces were most of the
// engine's style and layout of a block of rows: 6-7 ms for 32 rows against
// 1-2 ms without (measured in the app's window on a loaded machine), in the
// frame that first draws a diff's rows, the longest stretch of its showing.
export const keepsSpaces = (text: string) => /[ \t]{2}|\t|^[ \t]|[ \t]$/.test(text);

// A row of the list: the row itself carries the list's role, so a line is
// three elements (the row, its numbers, its text) where it was six.
const Row = (p: { cls: string; children: JSX.Element }) => (
  <div class={`vlist-row ${p.cls}`} role="option" aria-selected="false">
    {p.children}
  </div>
);

// Numbers as the person's locale groups them. The page's first number
// format loads the engine's locale data (12 ms and more on a loaded
// machine): asked for once in a task of its own while the worker compares,
// not in the task that shows the diff.
let grouping: Intl.NumberFormat | undefined;
const grouped = (n: number) => (grouping ??= new Intl.NumberFormat()).format(n);
export const warmNumbers = () => void setTimeout(() => grouped(0), 0);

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
// `render` makes a whole row (see Row).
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
              <For each={props.items.slice(k * BLOCK, (k + 1) * BLOCK) as T[]}>{(item) => props.render(item)}</For>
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
      if (!grouping) warmNumbers();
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
  let views = new WeakMap<DiffRow, LineView>();
  const view = (r: DiffRow | undefined): LineView => {
    if (!r || r.kind === "fold") return NONE;
    let v = views.get(r);
    if (v) return v;
    const d = diff()!;
    const hasA = r.kind !== "add";
    const hasB = r.kind !== "del";
    const a = hasA ? String(r.a + 1) : "";
    const b = hasB ? String(r.b + 1) : "";
    const textA = hasA ? cut(lineAt(props.before, d.startsA, r.a)) : "";
    const textB = hasB ? cut(lineAt(props.after, d.startsB, r.b)) : "";
    v = {
      cls: `bd-row bd-${r.kind}`,
      gutter: `${a.padStart(NUMBER, PAD)}${PAD}${b.padStart(NUMBER, PAD)}${PAD}${r.kind === "add" ? "+" : r.kind === "del" ? "−" : PAD}${PAD}`,
      gutterA: `${a.padStart(NUMBER, PAD)}${PAD}`,
      gutterB: `${b.padStart(NUMBER, PAD)}${PAD}`,
      textA,
      textB,
      clsA: textClass(textA),
      clsB: textClass(textB),
    };
    views.set(r, v);
    return v;
  };
  const Fold = (p: { row: Extract<DiffRow, { kind: "fold" }> }) => (
    <button class="bd-fold" onClick={() => unfold(p.row.key)} title="Show these lines">
      ⋯ {grouped(p.row.count)} unchanged line{p.row.count === 1 ? "" : "s"}
    </button>
  );
  return (
    <div class="big-diff" data-testid="big-diff" data-where={where()}>
      <Show when={diff()} fallback={<p class="quiet pad">Comparing the two versions line by line…</p>}>
        <p class="bd-note quiet">
          A large file, compared line by line: <span class="add">+{grouped(total().add)}</span> <span class="del">−{grouped(total().del)}</span>
        </p>
        <Show
          when={props.mode === "split"}
          fallback={
            <Lines
              items={shown()}
              label="Changed lines"
              render={(r: DiffRow) => {
                if (r.kind === "fold") return <Row cls="bd-fold-row"><Fold row={r} /></Row>;
                // Plain values: the row is made once and never updated.
                const { cls, gutter, textA, textB, clsA, clsB } = view(r);
                return (
                  <Row cls={cls}>
                    <span class="bd-no">{gutter}</span>
                    <span class={r.kind === "add" ? clsB : clsA}>{r.kind === "add" ? textB : textA}</span>
                  </Row>
                );
              }}
            />
          }
        >
          <Lines
            items={pairs()}
            label="Changed lines side by side"
            render={(p: Pair) => {
              if ("fold" in p) return <Row cls="bd-fold-row"><Fold row={p.fold} /></Row>;
              const left = view(p.left);
              const right = view(p.right);
              return (
                <Row cls="bd-pair">
                  <div class={left.cls}>
                    <span class="bd-no">{p.left ? left.gutterA : ""}</span>
                    <span class={left.clsA}>{left.textA}</span>
                  </div>
                  <div class={right.cls}>
                    <span class="bd-no">{p.right ? right.gutterB : ""}</span>
                    <span class={right.clsB}>{right.textB}</span>
                  </div>
                </Row>
              );
            }}
          />
        </Show>
      </Show>
    </div>
  );
}
