// A card that asks the person something. Focused, Enter allows and Esc
// denies, so a stream of permission cards can be answered from the keyboard.
// A card that goes while it holds the focus (answered) hands it on: to the
// next card shown, else to `focusAfter` (the chat's composer), never to the
// page's body.
import { type JSX, Show, createSignal, onCleanup } from "solid-js";
import { ErrorLine } from "./ErrorLine";
import { Shown } from "./Shown";
import { shownText } from "../state/shownText";

export interface CardProps {
  title: string;
  subtitle?: string;
  children?: JSX.Element;
  allowLabel?: string;
  denyLabel?: string;
  // The name an agent gave the option, drawn beside the label where it says
  // something else than what the option does.
  allowSaid?: string;
  denySaid?: string;
  onAllow?: () => unknown;
  onDeny?: () => unknown;
  // Why Allow does nothing yet (part of what it allows is not shown): the
  // button stays disabled and Enter does nothing until this is unset.
  holdAllow?: string;
  extra?: JSX.Element; // more buttons beside the two
  busy?: boolean;
  error?: string;
  autofocus?: boolean;
  testid?: string;
  focusAfter?: () => HTMLElement | null | undefined;
}

// The cards shown after `card` in the page, then those before it.
function nextCards(card: HTMLElement): HTMLElement[] {
  const all = Array.from(document.querySelectorAll<HTMLElement>("section.card")).filter((c) => c !== card && c.getClientRects().length > 0);
  const after = all.filter((c) => card.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING);
  return [...after, ...all.filter((c) => !after.includes(c))];
}

function Said(props: { said: string | undefined }) {
  return (
    <Show when={props.said}>
      {(s) => (
        <span class="card-option-said">
          {" "}the agent’s “<Shown text={s()} />”
        </span>
      )}
    </Show>
  );
}

export function Card(props: CardProps) {
  const [pending, setPending] = createSignal(false);
  const run = async (f?: () => unknown) => {
    if (!f || pending() || props.busy) return;
    setPending(true);
    try {
      await f();
    } finally {
      setPending(false);
    }
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.target !== e.currentTarget) return; // typing in a field inside the card
    if (e.key === "Enter" && props.onAllow) {
      e.preventDefault();
      if (!props.holdAllow) void run(props.onAllow);
    } else if (e.key === "Escape" && props.onDeny) {
      e.preventDefault();
      void run(props.onDeny);
    }
  };
  let box: HTMLElement | undefined;
  // Whether the focus is in the card, or was until it went to nothing (a
  // pressed button that turned disabled, then the card itself went).
  let held = false;
  onCleanup(() => {
    if (!box) return;
    const at = document.activeElement;
    if (!held && !box.contains(at)) return;
    const then = nextCards(box);
    queueMicrotask(() => {
      const now = document.activeElement;
      if (now && now !== document.body && now.isConnected) return;
      const to = then.find((c) => c.isConnected) ?? props.focusAfter?.();
      to?.focus();
    });
  });
  return (
    <section
      class="card"
      onFocusIn={() => (held = true)}
      onFocusOut={(e) => {
        if (e.relatedTarget) held = !!box?.contains(e.relatedTarget as Node);
      }}
      tabindex="0"
      role="group"
      aria-label={shownText(props.title)}
      data-testid={props.testid}
      onKeyDown={onKey}
      ref={(el) => {
        box = el;
        if (props.autofocus) queueMicrotask(() => el.focus());
      }}
    >
      <div class="card-head">
        <h3 class="card-title">
          <Shown text={props.title} lines />
        </h3>
        <Show when={props.subtitle}>
          <span class="quiet">
            <Shown text={props.subtitle!} />
          </span>
        </Show>
      </div>
      <div class="card-body">{props.children}</div>
      <Show when={props.error}>
        <ErrorLine sentence={props.error} />
      </Show>
      <Show when={props.onAllow || props.onDeny || props.extra}>
        <footer class="card-actions">
          <Show when={props.onAllow}>
            <button
              class="primary"
              disabled={pending() || props.busy || !!props.holdAllow}
              title={props.holdAllow ?? ""}
              data-testid="card-allow"
              onClick={() => !props.holdAllow && void run(props.onAllow)}
            >
              {props.allowLabel ?? "Allow"}
              <Said said={props.allowSaid} />
            </button>
          </Show>
          <Show when={props.onDeny}>
            <button disabled={pending() || props.busy} data-testid="card-deny" onClick={() => void run(props.onDeny)}>
              {props.denyLabel ?? "Deny"}
              <Said said={props.denySaid} />
            </button>
          </Show>
          {props.extra}
        </footer>
      </Show>
    </section>
  );
}
