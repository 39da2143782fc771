// A view that needs the companion says so in one sentence while it is not
// on this computer, with what still works, and lets the person look again.
import { Show, createSignal } from "solid-js";
import { companionState, lookForCompanion } from "../state/companion";
import { ErrorLine } from "./ErrorLine";

export function CompanionNote(props: { sentence: string }) {
  const [looking, setLooking] = createSignal(false);
  const look = () => {
    setLooking(true);
    void lookForCompanion().finally(() => setLooking(false));
  };
  return (
    <Show when={companionState() === "missing"}>
      <ErrorLine sentence={props.sentence} class="pad companion-note" testid="companion-note">
        <button class="small" disabled={looking()} onClick={look}>
          {looking() ? "Looking…" : "Look again"}
        </button>
      </ErrorLine>
    </Show>
  );
}
