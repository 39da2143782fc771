// The body of an approval card: every member of the call, labelled, drawn
// by the shown-text rule; long texts fold and say how much more there is.
import { For, Show, createEffect, createMemo } from "solid-js";
import { createStore } from "solid-js/store";
import { HiddenWarning, Shown, ShownBlock } from "./Shown";
import { type Drawn, type Row, sizeOf, toolRows } from "../state/callRows";
import { hasHidden } from "../state/shownText";
import { SUSPECT_WARNING, partsSuspect } from "../state/targetParts";
import { TargetView } from "./TargetParts";

export const UNKNOWN_WARNING = "This call carries a member its tool does not take, so it can only be denied.";

export interface RowsState {
  // Every block that holds Allow is shown whole.
  whole: boolean;
  drawn: Drawn;
}

export function ToolRows(props: { tool: string; input: unknown; onState?: (s: RowsState) => void; extra?: Row[] }) {
  const drawn = createMemo(() => {
    const d = toolRows(props.tool, props.input);
    if (!props.extra?.length) return d;
    const hidden = d.hidden || props.extra.some((r) => hasHidden(r.value, { lines: !!(r.block || r.preview) }));
    return { ...d, rows: [...props.extra, ...d.rows], hidden };
  });
  const [open, setOpen] = createStore<Record<string, boolean>>({});
  const whole = () => drawn().rows.every((r, i) => !r.block || open[`${i}`] !== false);
  createEffect(() => props.onState?.({ whole: whole(), drawn: drawn() }));
  return (
    <div class="shown-card" data-testid="card-rows">
      <HiddenWarning when={drawn().hidden} />
      <Show when={drawn().rows.some((r) => r.target && partsSuspect(r.target))}>
        <p class="shown-warning" role="alert" data-testid="suspect-warning">
          {SUSPECT_WARNING}
        </p>
      </Show>
      <Show when={drawn().unknown.length}>
        <p class="shown-warning" role="alert" data-testid="unknown-warning">
          {UNKNOWN_WARNING}
        </p>
      </Show>
      <dl class="shown-rows">
        <For each={drawn().rows}>
          {(r, i) => (
            <>
              <dt classList={{ "shown-unknown": !!r.unknown }} data-testid="card-row-label" data-key={r.key}>
                <Shown text={r.label} />
              </dt>
              <dd data-testid="card-row" data-key={r.key}>
                <Show
                  when={r.block || r.preview}
                  fallback={r.target ? <TargetView parts={r.target} /> : <Shown text={r.value} code class="shown-value" />}
                >
                  <Show when={r.preview}>
                    <p class="quiet shown-more" data-testid="card-row-size">
                      {sizeOf(r.value)}
                    </p>
                  </Show>
                  <ShownBlock
                    text={r.value}
                    testid="card-row-block"
                    {...(r.preview ? { budget: 12 } : {})}
                    onWhole={(w) => setOpen(`${i()}`, w)}
                  />
                </Show>
              </dd>
            </>
          )}
        </For>
      </dl>
    </div>
  );
}
