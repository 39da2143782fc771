// The target of the link under the pointer, at the terminal's foot: drawn by
// the shown-text rule, so an address that hides, reorders or borrows letters
// shows their code points and says so before anyone Ctrl+clicks it.
import { Show } from "solid-js";
import { Shown } from "../ui/Shown";
import { hasHidden } from "../state/shownText";

export const LINK_WARNING = "Its address holds hidden, reordering or look-alike characters.";

export function LinkStatus(props: { target: string }) {
  return (
    <div class="link-status" role="status" data-testid="terminal-link">
      Ctrl+click opens{" "}
      <span class="link-status-target">
        <Shown text={props.target} code />
      </span>
      <Show when={hasHidden(props.target)}>
        {" "}
        <span class="shown-warning" data-testid="terminal-link-warning">
          {LINK_WARNING}
        </span>
      </Show>
    </div>
  );
}
