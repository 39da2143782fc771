// A large file's diff, line by line: worked out off the page's thread, shown
// as a virtualised list (unified, or old and new side by side), unchanged
// stretches folded until the person opens them.
import { Show, createEffect, createMemo, createSignal, on } from "solid-js";
import { VirtualList } from "../VirtualList";
import { diffLines } from "./bigDiff";
import { type Op, type Row, counts, rows, splitLines } from "./lines";

const ROW = 18;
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

export function BigDiff(props: { before: string; after: string; mode: "split" | "unified" }) {
  const [ops, setOps] = createSignal<Op[] | null>(null);
  const [where, setWhere] = createSignal("");
  const [open, setOpen] = createSignal<ReadonlySet<number>>(new Set());
  let generation = 0;
  createEffect(
    on([() => props.before, () => props.after], ([before, after]) => {
      const mine = ++generation;
      setOps(null);
      setOpen(new Set<number>());
      void diffLines(before, after).then((d) => {
        if (mine !== generation) return;
        setWhere(d.where);
        setOps(d.ops);
      });
    }),
  );
  const a = createMemo(() => splitLines(props.before));
  const b = createMemo(() => splitLines(props.after));
  const shown = createMemo(() => (ops() ? rows(ops()!, 3, open()) : []));
  const pairs = createMemo(() => (props.mode === "split" ? pairRows(shown()) : []));
  const total = createMemo(() => (ops() ? counts(ops()!) : { add: 0, del: 0 }));
  const unfold = (key: number) => setOpen(new Set([...open(), key]));
  const text = (r: Row | undefined, side: "a" | "b") => {
    if (!r || r.kind === "fold") return "";
    if (side === "a") return r.kind === "add" ? "" : cut(a()[r.a]);
    return r.kind === "del" ? "" : cut(b()[r.b]);
  };
  const no = (r: Row | undefined, side: "a" | "b") => (!r || r.kind === "fold" ? "" : side === "a" ? (r.kind === "add" ? "" : r.a + 1) : r.kind === "del" ? "" : r.b + 1);
  const Fold = (p: { row: Extract<Row, { kind: "fold" }> }) => (
    <button class="bd-fold" onClick={() => unfold(p.row.key)} title="Show these lines">
      ⋯ {p.row.count.toLocaleString()} unchanged line{p.row.count === 1 ? "" : "s"}
    </button>
  );
  return (
    <div class="big-diff" data-testid="big-diff" data-where={where()}>
      <Show when={ops()} fallback={<p class="quiet pad">Comparing the two versions line by line…</p>}>
        <p class="bd-note quiet">
          A large file, compared line by line: <span class="add">+{total().add.toLocaleString()}</span> <span class="del">−{total().del.toLocaleString()}</span>
        </p>
        <Show
          when={props.mode === "split"}
          fallback={
            <VirtualList
              items={shown()}
              rowHeight={ROW}
              label="Changed lines"
              render={(r: Row) =>
                r.kind === "fold" ? (
                  <Fold row={r} />
                ) : (
                  <div class={`bd-row bd-${r.kind}`}>
                    <span class="bd-no">{no(r, "a")}</span>
                    <span class="bd-no">{no(r, "b")}</span>
                    <span class="bd-sign">{r.kind === "add" ? "+" : r.kind === "del" ? "−" : ""}</span>
                    <span class="bd-text">{r.kind === "add" ? text(r, "b") : text(r, "a")}</span>
                  </div>
                )
              }
            />
          }
        >
          <VirtualList
            items={pairs()}
            rowHeight={ROW}
            label="Changed lines side by side"
            render={(p: Pair) =>
              "fold" in p ? (
                <Fold row={p.fold} />
              ) : (
                <div class="bd-pair">
                  <div class={`bd-row bd-${p.left?.kind ?? "none"}`}>
                    <span class="bd-no">{no(p.left, "a")}</span>
                    <span class="bd-text">{text(p.left, "a")}</span>
                  </div>
                  <div class={`bd-row bd-${p.right?.kind ?? "none"}`}>
                    <span class="bd-no">{no(p.right, "b")}</span>
                    <span class="bd-text">{text(p.right, "b")}</span>
                  </div>
                </div>
              )
            }
          />
        </Show>
      </Show>
    </div>
  );
}
