// Why a session asks the person though its own flag does not (it holds
// words a session that asks wrote, or such a one started it), with the
// person's way to let it act alone again. Drawn on its row and on the cards
// it raises.
import { Show } from "solid-js";
import { sessionById } from "../state/sessions";
import { Shown } from "../ui/Shown";
import { letGo, whyAsks } from "./permits";

export function AsksBecause(props: { session: string }) {
  const s = () => sessionById(props.session);
  // A conversation that asks by its own flag needs no reason, and letting go would not change it.
  const why = () => (s() && !(s()!.orchestrator && s()!.queenAsk === true) ? whyAsks(props.session) : undefined);
  return (
    <Show when={why()}>
      {(w) => (
        <p class="quiet orch-why" data-testid="asks-because">
          <Shown text={w()} />{" "}
          <button class="small ghost" data-testid="let-go" onClick={() => letGo(props.session)}>
            Let {s()!.title} act alone again
          </button>
        </p>
      )}
    </Show>
  );
}
