// The command palette (Ctrl+K): every registered action, filtered as the
// person types; Enter runs the first or the selected one.
import { For, Show, createMemo, createSignal } from "solid-js";
import { Portal } from "solid-js/web";
import { searchActions } from "../state/palette";
import { toast } from "../state/toasts";

const [open, setOpen] = createSignal(false);
export const openPalette = () => setOpen(true);
export const closePalette = () => setOpen(false);
export const paletteOpen = open;

export function Palette() {
  const [query, setQuery] = createSignal("");
  const [at, setAt] = createSignal(0);
  const found = createMemo(() => searchActions(query()).slice(0, 50));
  const run = async (index: number) => {
    const action = found()[index];
    if (!action) return;
    setOpen(false);
    setQuery("");
    try {
      await action.run();
    } catch (error) {
      toast.error(error);
    }
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "Escape") setOpen(false);
    else if (e.key === "ArrowDown") setAt((i) => Math.min(found().length - 1, i + 1));
    else if (e.key === "ArrowUp") setAt((i) => Math.max(0, i - 1));
    else if (e.key === "Enter") void run(at());
    else return;
    e.preventDefault();
  };
  return (
    <Show when={open()}>
      <Portal>
        <div class="modal-back" onClick={(e) => e.target === e.currentTarget && setOpen(false)}>
          <div class="palette" role="dialog" aria-label="Command palette">
            <input
              placeholder="Type a command"
              value={query()}
              onInput={(e) => {
                setQuery(e.currentTarget.value);
                setAt(0);
              }}
              onKeyDown={onKey}
              ref={(el) => queueMicrotask(() => el.focus())}
            />
            <ul role="listbox">
              <For each={found()} fallback={<li class="quiet">No command matches.</li>}>
                {(a, i) => (
                  <li role="option" aria-selected={i() === at()} onClick={() => void run(i())} onMouseEnter={() => setAt(i())}>
                    <span>
                      <Show when={a.group}>
                        <span class="quiet">{a.group}: </span>
                      </Show>
                      {a.title}
                    </span>
                    <Show when={a.keys}>
                      <kbd>{a.keys}</kbd>
                    </Show>
                  </li>
                )}
              </For>
            </ul>
          </div>
        </div>
      </Portal>
    </Show>
  );
}
