// An approval card of an Orchestrator's action, drawn from the call itself:
// the target first, then every member the call carries, whole, and what they
// come to on this page (gateFacts), and why its session asks when its own
// flag does not. Allow waits until all of it is shown; a
// call with a member its tool does not take can only be denied.
import { Show, createResource, createSignal } from "solid-js";
import { Card as CardView } from "../ui/Card";
import { type RowsState, ToolRows } from "../ui/ToolRows";
import type { Card } from "./cards";
import { answerCard } from "./cards";
import { type Facts, gateFacts } from "./gateFacts";
import { AsksBecause } from "./AsksBecause";

export function GateCard(props: { card: Card }) {
  const tool = () => String(props.card.data?.tool ?? "");
  // A call's card draws every member in its rows, its target as fields: a
  // one-line summary above them would only repeat the names, unmarked.
  const input = () => props.card.data?.input;
  const [facts] = createResource(() => [tool(), input()] as const, ([t, i]) => gateFacts(t, i).catch((): Facts => ({ rows: [], complete: false })));
  const [rows, setRows] = createSignal<RowsState | undefined>();
  const refused = () => !!rows()?.drawn.unknown.length;
  const held = () => (rows() && !rows()!.whole ? "Show the rest of what it sends first." : undefined);
  // The yes carries what this card showed: its act must come to that target.
  const allow = () => {
    const f = facts();
    answerCard(props.card.key, true, { ...(f?.shown !== undefined ? { shown: f.shown } : {}), whole: !!f?.complete });
  };
  return (
    <CardView
      title={props.card.title}
      {...(props.card.detail && !tool() ? { subtitle: props.card.detail } : {})}
      allowLabel={props.card.allowLabel ?? "Allow"}
      denyLabel={props.card.denyLabel ?? "Deny"}
      {...(refused() ? {} : { onAllow: allow })}
      onDeny={() => answerCard(props.card.key, false)}
      {...(held() ? { holdAllow: held()! } : {})}
      testid={`orch-card-${props.card.kind}`}
    >
      <Show when={props.card.sessionId}>{(id) => <AsksBecause session={id()} />}</Show>
      <Show when={facts.loading}>
        <p class="quiet" data-testid="gate-facts-loading">
          Looking up what this changes…
        </p>
      </Show>
      <ToolRows tool={tool()} input={input()} extra={facts()?.rows ?? []} onState={setRows} />
    </CardView>
  );
}
