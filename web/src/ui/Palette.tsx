// The command palette (Ctrl+K): every registered action, filtered as the
// person types; Enter runs the first or the selected one. It opens empty
// and lists everything before a word is typed; Escape gives the focus back
// to where it was (a terminal keeps its typing). The input is a combobox
// whose active descendant is the highlighted entry, so a screen reader says
// each entry as the arrows reach it while the focus stays in the input.
import { For, Show, createEffect, createMemo, createSignal, onCleanup } from "solid-js";
import { Portal } from "solid-js/web";
import { type KeyPlace, chordShown, placeOf } from "../state/chords";
import { labelOf, searchActions } from "../state/palette";
import { toast } from "../state/toasts";
import { focusHomeIfLost, holdFocus } from "./focus";

const [open, setOpen] = createSignal(false);
const [query, setQuery] = createSignal("");
const [at, setAt] = createSignal(0);
// Opened, it lists every action before a word is typed: drawn all at once,
// that was one task of 14-36 ms on a busy page. A screenful is drawn at
// once (on opening, and as the words change) and the rest a screenful a frame.
const SCREENFUL = 40;
const [drawn, setDrawn] = createSignal(SCREENFUL);
// Where the focus was: the chords shown are the ones that work there.
const [from, setFrom] = createSignal<KeyPlace>("page");
let before: HTMLElement | null = null;
let field: HTMLInputElement | undefined;

export const openPalette = () => {
  // Asked again while open (the focus on its list, say): the typing goes
  // back to its input.
  if (open()) return field?.focus();
  before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  setFrom(placeOf(before));
  setDrawn(SCREENFUL);
  setQuery("");
  setAt(0);
  setOpen(true);
};
export const closePalette = () => {
  setOpen(false);
  setQuery("");
  const back = before;
  before = null;
  if (back?.isConnected && back.getClientRects().length > 0) back.focus();
  focusHomeIfLost();
};
export const paletteOpen = open;

export function Palette() {
  let list: HTMLUListElement | undefined;
  const found = createMemo(() => searchActions(query()));
  // The rest of the list, a screenful a frame, while it is open.
  let more = 0;
  const drawMore = () => {
    more = 0;
    if (drawn() >= found().length) return;
    setDrawn(drawn() + SCREENFUL);
    more = requestAnimationFrame(drawMore);
  };
  createEffect(() => {
    found();
    cancelAnimationFrame(more);
    more = open() ? requestAnimationFrame(drawMore) : 0;
  });
  onCleanup(() => cancelAnimationFrame(more));
  const shown = createMemo(() => found().slice(0, drawn()));
  const run = async (index: number) => {
    const action = found()[index];
    if (!action) return;
    // The focus goes back first: a view the action opens then takes it
    // from there, and a dialog it opens gives it back there on closing.
    closePalette();
    try {
      await action.run();
    } catch (error) {
      toast.error(error);
    }
    // An action that hid what had the focus (another tab shown) and put it
    // nowhere itself.
    focusHomeIfLost();
  };
  const select = (index: number) => {
    // An entry the keys reach before its frame is drawn at once.
    if (index >= drawn()) setDrawn(index + SCREENFUL);
    setAt(index);
    list?.querySelectorAll<HTMLElement>("[role=option]")[index]?.scrollIntoView({ block: "nearest" });
  };
  // Only a pointer that moved picks an entry: the engine also sends a move
  // when the list scrolls under a still pointer, which would undo the keys.
  let last = "";
  const pointed = (e: MouseEvent) => {
    const where = `${e.clientX},${e.clientY}`;
    const moved = where !== last && (e.movementX !== 0 || e.movementY !== 0);
    last = where;
    return moved;
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "ArrowDown") select(Math.min(found().length - 1, at() + 1));
    else if (e.key === "ArrowUp") select(Math.max(0, at() - 1));
    else if (e.key === "PageDown") select(Math.min(found().length - 1, at() + 10));
    else if (e.key === "PageUp") select(Math.max(0, at() - 10));
    else if (e.key === "Enter") void run(at());
    else return;
    e.preventDefault();
  };
  return (
    <Show when={open()}>
      <Portal>
        <div class="modal-back" onClick={(e) => e.target === e.currentTarget && closePalette()}>
          <div
            class="palette"
            role="dialog"
            aria-modal="true"
            aria-label="Command palette"
            ref={(el) => holdFocus(el, () => el.querySelector("input"))}
            onKeyDown={(e) => {
              if (e.key !== "Escape") return;
              e.preventDefault();
              closePalette();
            }}
          >
            <input
              placeholder="Type a command"
              aria-label="Command"
              role="combobox"
              aria-expanded="true"
              aria-autocomplete="list"
              aria-controls={found().length ? "palette-list" : undefined}
              aria-activedescendant={found().length ? `palette-option-${at()}` : undefined}
              value={query()}
              onInput={(e) => {
                setDrawn(SCREENFUL);
                setQuery(e.currentTarget.value);
                setAt(0);
                if (list) list.scrollTop = 0;
              }}
              onKeyDown={onKey}
              ref={(el) => {
                field = el;
                onCleanup(() => field === el && (field = undefined));
              }}
            />
            <Show when={!found().length}>
              <p class="quiet palette-none" role="status">
                No command matches.
              </p>
            </Show>
            <ul role="listbox" id="palette-list" aria-label="Commands" ref={list} hidden={!found().length}>
              <For each={shown()}>
                {(a, i) => {
                  const chord = () => chordShown(a.id, from());
                  return (
                    <li role="option" id={`palette-option-${i()}`} aria-selected={i() === at()} onClick={() => void run(i())} onMouseMove={(e) => pointed(e) && at() !== i() && setAt(i())}>
                      <span>
                        <Show when={a.group}>
                          <span class="quiet">{a.group}: </span>
                        </Show>
                        {labelOf(a)}
                      </span>
                      <Show when={chord()}>
                        <kbd>{chord()}</kbd>
                      </Show>
                    </li>
                  );
                }}
              </For>
            </ul>
          </div>
        </div>
      </Portal>
    </Show>
  );
}
