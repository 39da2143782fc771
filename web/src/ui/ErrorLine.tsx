// One failure as the person reads it: the page's sentence, and below it,
// quieter, what the native side said when that adds something.
import { Show, type JSX } from "solid-js";
import { sentenceOf } from "../bridge";
import { companionState } from "../state/companion";
import { failureSaid, type Place } from "./failures";
import "./errorLine.css";

export interface ErrorLineProps {
  // A rejection or a native text, said through the page's sentences...
  error?: unknown;
  place?: Place;
  // ...or a sentence the caller has already, with its detail.
  sentence?: string;
  detail?: string;
  class?: string;
  testid?: string;
  children?: JSX.Element; // an action beside the sentence (Retry, Look again)
}

// The page's sentence for a native text where it is shown as a quiet line:
// a feature said to come with a Corvex update is said as Corvex missing
// while the app knows it is not installed.
export function sentenceNow(text: string, place?: Place): string {
  return failureSaid(text, place, { companion: companionState() }).sentence;
}

export function ErrorLine(props: ErrorLineProps) {
  const said = () => {
    if (props.sentence !== undefined) return { sentence: props.sentence, detail: props.detail };
    const s = failureSaid(sentenceOf(props.error), props.place, { companion: companionState() });
    return { sentence: s.sentence, detail: s.detail ?? props.detail };
  };
  return (
    <div class={`error-line ${props.class ?? ""}`} role="alert" data-testid={props.testid}>
      <p class="error">{said().sentence}</p>
      <Show when={said().detail && said().detail !== said().sentence}>
        <p class="quiet small error-detail selectable">{said().detail}</p>
      </Show>
      {props.children}
    </div>
  );
}
