// The confirm dialog: one at a time, modal, settled once. With `typed`, the
// confirm button stays off until the person types that exact text (for
// actions that cannot be undone, such as releasing a team stop).
import { For, Show, createSignal } from "solid-js";
import { Portal } from "solid-js/web";
import { holdFocus } from "./focus";

export interface ConfirmOptions {
  title: string;
  body?: string | string[];
  confirmLabel?: string;
  cancelLabel?: string;
  danger?: boolean;
  typed?: string;
}

interface Open extends ConfirmOptions {
  settle: (ok: boolean) => void;
}

const [current, setCurrent] = createSignal<Open | null>(null);
const queue: Open[] = [];

export function confirm(options: ConfirmOptions): Promise<boolean> {
  return new Promise((resolve) => {
    const item: Open = {
      ...options,
      settle: (ok) => {
        setCurrent(queue.shift() ?? null);
        resolve(ok);
      },
    };
    if (current()) queue.push(item);
    else setCurrent(item);
  });
}

export function ConfirmHost() {
  const [typed, setTyped] = createSignal("");
  return (
    <Show when={current()}>
      {(open) => {
        setTyped("");
        const ready = () => !open().typed || typed() === open().typed;
        const onKey = (e: KeyboardEvent) => {
          if (e.key === "Escape") {
            e.preventDefault();
            open().settle(false);
          }
        };
        return (
          <Portal>
            <div class="modal-back" onKeyDown={onKey}>
              <div class="modal" role="dialog" aria-modal="true" aria-label={open().title} ref={(el) => holdFocus(el, () => el.querySelector<HTMLElement>(open().typed ? "input" : ".modal-actions button"))}>
                <h2>{open().title}</h2>
                <For each={Array.isArray(open().body) ? (open().body as string[]) : open().body ? [open().body as string] : []}>
                  {(line) => <p>{line}</p>}
                </For>
                <Show when={open().typed}>
                  <label class="field">
                    <span>
                      Type <code>{open().typed}</code> to confirm.
                    </span>
                    <input
                      value={typed()}
                      onInput={(e) => setTyped(e.currentTarget.value)}
                      aria-label="Confirmation"
                    />
                  </label>
                </Show>
                <footer class="modal-actions">
                  <button onClick={() => open().settle(false)}>
                    {open().cancelLabel ?? "Cancel"}
                  </button>
                  <button class={open().danger ? "danger" : "primary"} disabled={!ready()} onClick={() => open().settle(true)}>
                    {open().confirmLabel ?? "Confirm"}
                  </button>
                </footer>
              </div>
            </div>
          </Portal>
        );
      }}
    </Show>
  );
}
