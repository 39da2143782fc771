// A view that needs the companion says so in one sentence while it is not
// on this computer, with what still works, and lets the person look again.
// A companion never installed is no failure: the sentence is a quiet note,
// as Settings says it, not a red error.
import { Show, createSignal } from "solid-js";
import { companionState, lookForCompanion } from "../state/companion";
import { NO_COMPANION, companionMissingIn } from "./failures";

export function CompanionNote(props: { sentence: string }) {
  const [looking, setLooking] = createSignal(false);
  const look = () => {
    setLooking(true);
    void lookForCompanion().finally(() => setLooking(false));
  };
  return (
    <Show when={companionState() === "missing"}>
      <div class="pad companion-note" role="note" data-testid="companion-note">
        <p class="quiet">{props.sentence}</p>
        <button class="small" disabled={looking()} onClick={look}>
          {looking() ? "Looking…" : "Look again"}
        </button>
      </div>
    </Show>
  );
}

// What a part of a page could not read: in red, unless it was only that
// Corvex is not installed, which the page's note says with what still
// works; then the part only names it, quietly.
export function NotRead(props: { text: string; class?: string }) {
  return (
    <Show when={companionMissingIn(props.text)} fallback={<p class={`error ${props.class ?? ""}`.trim()}>{props.text}</p>}>
      <p class={`quiet ${props.class ?? ""}`.trim()}>{NO_COMPANION}</p>
    </Show>
  );
}
