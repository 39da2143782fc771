// Drawing text an agent chose (see shown.ts): each value is isolated and laid
// out left to right, so neither its own characters nor its neighbours' can
// move text across it, and its hidden characters show as marks.
import { For, Show, createEffect, createMemo, createSignal, onCleanup, onMount } from "solid-js";
import { HIDDEN_WARNING, type Measure, foldLines, shownPieces } from "../state/shownText";
import "./shown.css";

// One value on one line, or in lines where `lines` says so. `code` values
// (commands, paths, inputs) keep the order of their characters exactly;
// prose keeps its own direction inside its isolate.
export function Shown(props: { text: string; lines?: boolean; code?: boolean; class?: string; testid?: string }) {
  const pieces = createMemo(() => shownPieces(props.text, { lines: !!props.lines }));
  return (
    <bdi
      dir="ltr"
      class={`shown${props.code ? " shown-code" : ""}${props.class ? ` ${props.class}` : ""}`}
      data-testid={props.testid}
    >
      <For each={pieces()}>{(p) => (p.mark ? <span class="shown-mark">{p.text}</span> : p.text)}</For>
    </bdi>
  );
}

// The card's one warning line.
export function HiddenWarning(props: { when: boolean }) {
  return (
    <Show when={props.when}>
      <p class="shown-warning" role="alert" data-testid="hidden-warning">
        {HIDDEN_WARNING}
      </p>
    </Show>
  );
}

// The pieces of one line as a Shown draws them, for a probe to measure.
function drawLine(into: HTMLElement, text: string): void {
  const bdi = document.createElement("bdi");
  bdi.dir = "ltr";
  bdi.className = "shown shown-code";
  for (const p of shownPieces(text, { lines: true })) {
    if (!p.mark) {
      bdi.append(p.text);
      continue;
    }
    const mark = document.createElement("span");
    mark.className = "shown-mark";
    mark.textContent = p.text;
    bdi.append(mark);
  }
  const eol = document.createElement("span");
  eol.className = "shown-eol";
  into.replaceChildren(bdi, eol);
}

// Lines measured as `pre` draws them: a hidden copy of it, as wide, holds
// each line in turn and says how many rows it took. Undefined where nothing
// is laid out.
function probeMeasure(pre: HTMLElement): (Measure & { close(): void }) | undefined {
  const parent = pre.parentElement;
  const width = pre.getBoundingClientRect().width;
  if (!parent || width <= 0) return undefined;
  const probe = pre.cloneNode(false) as HTMLElement;
  probe.setAttribute("aria-hidden", "true");
  probe.classList.add("shown-probe");
  probe.style.width = `${width}px`;
  parent.append(probe);
  probe.replaceChildren();
  const bare = probe.getBoundingClientRect().height;
  probe.textContent = "x";
  const row = probe.getBoundingClientRect().height - bare;
  if (row <= 0) {
    probe.remove();
    return undefined;
  }
  const rows = (line: string) => {
    drawLine(probe, line);
    return Math.max(1, Math.round((probe.getBoundingClientRect().height - bare) / row));
  };
  return {
    rows,
    fit: (line, room) => {
      const cps = [...line];
      let lo = 0;
      let hi = cps.length;
      while (lo < hi) {
        const mid = Math.ceil((lo + hi) / 2);
        if (rows(cps.slice(0, mid).join("")) <= room) lo = mid;
        else hi = mid - 1;
      }
      return lo;
    },
    close: () => probe.remove(),
  };
}

// A long text on a card: as much as fits, then how much more there is and a
// control that shows the rest. `onWhole` hears whether all of it is shown.
// The rows are counted as drawn, marks and wide characters at their width;
// each real line ends in a mark, so a line feed never looks like a wrap.
export function ShownBlock(props: { text: string; testid?: string; budget?: number; onWhole?: (whole: boolean) => void }) {
  const [all, setAll] = createSignal(false);
  const [width, setWidth] = createSignal(0);
  let pre: HTMLPreElement | undefined;
  const folded = createMemo(() => {
    const budget = all() ? Infinity : props.budget ?? 24;
    const m = width() > 0 && pre && budget !== Infinity ? probeMeasure(pre) : undefined;
    if (!m) return foldLines(props.text, budget);
    try {
      return foldLines(props.text, budget, m);
    } finally {
      m.close();
    }
  });
  onMount(() => {
    const read = () => setWidth(pre?.clientWidth ?? 0);
    read();
    if (typeof ResizeObserver === "undefined" || !pre) return;
    const seen = new ResizeObserver(read);
    seen.observe(pre);
    onCleanup(() => seen.disconnect());
  });
  createEffect(() => props.onWhole?.(folded().whole));
  return (
    <div class="shown-block" data-testid={props.testid} data-whole={folded().whole ? "yes" : "no"}>
      <pre class="shown-pre card-detail" dir="ltr" ref={pre}>
        <For each={folded().lines}>
          {(l, i) => (
            <>
              {i() > 0 ? <><span class="shown-eol" aria-hidden="true" />{"\n"}</> : ""}
              {l.blank ? <span class="shown-mark shown-blank">⟨{l.blank} blank lines⟩</span> : <Shown text={l.text} lines code />}
            </>
          )}
        </For>
      </pre>
      <Show when={!folded().whole}>
        <p class="shown-more">
          <span data-testid="more-below">
            {folded().hiddenLines} more {folded().hiddenLines === 1 ? "line" : "lines"} below
          </span>{" "}
          <button class="link" data-testid="show-rest" onClick={() => setAll(true)}>
            Show the rest
          </button>
        </p>
      </Show>
    </div>
  );
}
