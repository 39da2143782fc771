// The workspace's frame: the top bar, the sidebar, the main area, and the
// overlays every view shares (palette, settings, inbox, dialogs, toasts).
import { ErrorBoundary, For, Show, createEffect, createSignal, on, onCleanup } from "solid-js";
import { Dynamic } from "solid-js/web";
import { ConfirmHost } from "../ui/dialog";
import { ErrorLine } from "../ui/ErrorLine";
import { sentenceOf } from "../bridge";
import { NeedsInbox } from "../ui/NeedsInbox";
import { Palette, openPalette } from "../ui/Palette";
import { SettingsFrame } from "../ui/SettingsFrame";
import { Toasts } from "../ui/Toasts";
import { needCount } from "../state/needs";
import { inboxOpen, openSettings, setInboxOpen } from "../state/route";
import { slotComponents } from "../state/slots";
import { activeTab, closeTab, focusPane, showTab, tabComponent, tabsIn, workbench } from "../state/workbench";
import { overlays } from "../state/overlays";
import { PersonFoot } from "./PersonFoot";
import { focusBackIfParked, focusHomeIfLost, setFocusHome } from "../ui/focus";
import { type KeyPlace, chordShown, placeOf } from "../state/chords";

// When what had the keys is gone (its tab hidden by the one shown now, its
// row drawn anew) and nothing takes them, they go to the shown tab of the
// pane the person works in: it names the view, and the next Tab goes into it.
setFocusHome(
  () =>
    document.querySelector<HTMLElement>(`.pane[data-pane="${workbench.focusedPane}"] .tab.active .tab-title`) ??
    document.querySelector<HTMLElement>(".pane .tab.active .tab-title") ??
    document.querySelector<HTMLElement>(".side-list"),
);

// The palette's chord where the person works: in a terminal Ctrl+K is the
// shell's, so there it is Ctrl+Shift+K. The top bar's own focus (a click
// on the button) does not change what it says.
function PaletteChord() {
  const [place, setPlace] = createSignal<KeyPlace>(placeOf(document.activeElement));
  const onFocus = (e: FocusEvent) => {
    if (!(e.target instanceof Element) || !e.target.closest(".topbar")) setPlace(placeOf(e.target));
  };
  document.addEventListener("focusin", onFocus);
  onCleanup(() => document.removeEventListener("focusin", onFocus));
  const chord = () => chordShown("app.palette", place());
  return (
    <Show when={chord()}>
      {" "}
      <kbd data-testid="palette-chord">{chord()}</kbd>
    </Show>
  );
}

export function App() {
  return (
    <div class="app">
      <header class="topbar">
        <span class="brand">Corvex Code</span>
        <span class="grow" />
        <button class="ghost" onClick={openPalette} title="Command palette">
          Commands
          <PaletteChord />
        </button>
        <button
          class={needCount() ? "needs active" : "needs"}
          onClick={() => setInboxOpen(!inboxOpen())}
          aria-label={`Needs you: ${needCount()}`}
          data-testid="needs-button"
        >
          Needs you <span class="count">{needCount()}</span>
        </button>
        <button class="ghost" onClick={() => openSettings()} aria-label="Settings">
          Settings
        </button>
      </header>
      <div class="body">
        <nav class="sidebar" aria-label="Sessions">
          <For each={slotComponents("sidebar")}>{(c) => <Dynamic component={c} />}</For>
          <PersonFoot />
        </nav>
        <main class="main" id="main">
          <Pane index={0} />
          <Show when={workbench.split}>
            <Pane index={1} />
          </Show>
        </main>
        <Show when={inboxOpen()}>
          <NeedsInbox />
        </Show>
      </div>
      <SettingsFrame />
      <Palette />
      <For each={overlays()}>{(C) => <Dynamic component={C} />}</For>
      <ConfirmHost />
      <Toasts />
    </div>
  );
}

// One side of the main area: its tab bar and the shown tab. Every tab's view
// stays mounted while it is open (terminals keep their state); hidden ones
// are only not displayed.
function Pane(props: { index: number }) {
  let bar!: HTMLDivElement;
  // The active tab stays in view when it changes or tabs come and go.
  createEffect(
    on([() => workbench.active[props.index], () => tabsIn(props.index).length], () => {
      bar.querySelector(".tab.active")?.scrollIntoView({ block: "nearest", inline: "nearest" });
    }),
  );
  // A tab shown from inside the one it hides (a file opened from Files, a
  // view from the palette) leaves the keys on a hidden control; once the
  // update is drawn they go to the shown tab, unless a view takes them.
  // The tab that had them shown again gives them back to that control.
  // On the tab bar, the keys follow the tab shown.
  createEffect(
    on(
      () => workbench.active[props.index],
      () =>
        queueMicrotask(() => {
          if (focusBackIfParked()) return;
          const at = document.activeElement;
          const shown = bar.querySelector<HTMLElement>(".tab.active .tab-title");
          if (at instanceof HTMLElement && at.matches(".tab-title") && bar.contains(at) && shown && at !== shown) shown.focus();
          else focusHomeIfLost();
        }),
      { defer: true },
    ),
  );
  // A wheel turned over the tabs scrolls them sideways.
  const onWheel = (e: WheelEvent) => {
    if (bar.scrollWidth <= bar.clientWidth) return;
    const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
    bar.scrollLeft += e.deltaMode === WheelEvent.DOM_DELTA_LINE ? delta * 16 : delta;
    e.preventDefault();
  };
  return (
    <section class="pane" data-pane={props.index} aria-label={props.index ? "Right pane" : "Left pane"} onFocusIn={() => focusPane(props.index)} onMouseDown={() => focusPane(props.index)}>
      <div class="tabbar" role="tablist" ref={bar} onWheel={onWheel}>
        <For each={tabsIn(props.index)}>
          {(t) => (
            <div class={workbench.active[props.index] === t.key ? "tab active" : "tab"} role="presentation">
              <button class="tab-title" role="tab" aria-selected={workbench.active[props.index] === t.key} onClick={() => showTab(t.key)} title={t.title}>
                {t.title}
              </button>
              {/* For the pointer: a control inside the tab list that is no tab would break it for a
                  screen reader; the keyboard closes a tab with Ctrl+W ("Close this tab"). */}
              <button class="icon" aria-label={`Close ${t.title}`} aria-hidden="true" tabindex="-1" onClick={() => closeTab(t.key)}>
                ×
              </button>
            </div>
          )}
        </For>
      </div>
      <div class="pane-body">
        <For each={tabsIn(props.index)}>
          {(t) => (
            <div class="tab-view" hidden={activeTab(props.index)?.key !== t.key}>
              <Show when={tabComponent(t.kind)} fallback={<p class="quiet">Nothing can show this tab yet.</p>}>
                {(c) => (
                  <ErrorBoundary fallback={(error, reset) => <ViewFailed title={t.title} error={error} retry={reset} />}>
                    <Dynamic component={c()} tab={t} />
                  </ErrorBoundary>
                )}
              </Show>
            </div>
          )}
        </For>
        <Show when={tabsIn(props.index).length === 0}>
          <div class="empty">
            <p>No session is open here.</p>
            <p class="quiet">Start one from the sidebar, or press Ctrl+K.</p>
          </div>
        </Show>
      </div>
    </section>
  );
}

// A view that failed while showing: the other tabs and the frame go on, and
// Retry builds the view again.
function ViewFailed(props: { title: string; error: unknown; retry: () => void }) {
  return (
    <div class="view-failed" data-testid="view-failed">
      <ErrorLine sentence={`${props.title} could not be shown: something in it failed. Retry builds it again; the other tabs are not touched.`} detail={sentenceOf(props.error)}>
        <button onClick={() => props.retry()}>Retry</button>
      </ErrorLine>
    </div>
  );
}
