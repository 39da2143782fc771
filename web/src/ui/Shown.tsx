// Drawing text an agent chose (see shown.ts): each value is isolated and laid
// out left to right, so neither its own characters nor its neighbours' can
// move text across it, and its hidden characters show as marks.
import { For, Show, createEffect, createMemo, createSignal } from "solid-js";
import { HIDDEN_WARNING, foldLines, shownPieces } from "../state/shownText";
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

// A long text on a card: as much as fits, then how much more there is and a
// control that shows the rest. `onWhole` hears whether all of it is shown.
export function ShownBlock(props: { text: string; testid?: string; budget?: number; onWhole?: (whole: boolean) => void }) {
  const [all, setAll] = createSignal(false);
  const folded = createMemo(() => foldLines(props.text, all() ? Infinity : props.budget ?? 24));
  createEffect(() => props.onWhole?.(folded().whole));
  return (
    <div class="shown-block" data-testid={props.testid} data-whole={folded().whole ? "yes" : "no"}>
      <pre class="shown-pre card-detail" dir="ltr">
        <For each={folded().lines}>
          {(l, i) => (
            <>
              {i() > 0 ? "\n" : ""}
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
