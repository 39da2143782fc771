// The workspace's frame: the top bar, the sidebar, the main area, and the
// overlays every view shares (palette, settings, inbox, dialogs, toasts).
import { Show } from "solid-js";
import { ConfirmHost } from "../ui/dialog";
import { NeedsInbox } from "../ui/NeedsInbox";
import { Palette, openPalette } from "../ui/Palette";
import { SettingsFrame } from "../ui/SettingsFrame";
import { Toasts } from "../ui/Toasts";
import { needCount } from "../state/needs";
import { inboxOpen, openSettings, setInboxOpen } from "../state/route";

export function App() {
  return (
    <div class="app">
      <header class="topbar">
        <span class="brand">Corvex Code</span>
        <span class="grow" />
        <button class="ghost" onClick={openPalette} title="Command palette (Ctrl+K)">
          Commands <kbd>Ctrl+K</kbd>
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
        <nav class="sidebar" aria-label="Sessions" />
        <main class="main" id="main" />
        <Show when={inboxOpen()}>
          <NeedsInbox />
        </Show>
      </div>
      <SettingsFrame />
      <Palette />
      <ConfirmHost />
      <Toasts />
    </div>
  );
}
