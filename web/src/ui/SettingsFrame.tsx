// The Settings frame: a list of sections on the left, the chosen one on the
// right. Sections come from the views (registerSettingsSection).
import { ErrorBoundary, For, Show, createMemo } from "solid-js";
import { Dynamic } from "solid-js/web";
import { closeSettings, openSettings, settingsAt } from "../state/route";
import { chosenSection, settingsSections } from "../state/settings";
import { sentenceOf } from "../bridge";
import { ErrorLine } from "./ErrorLine";
import { holdFocus } from "./focus";

export function SettingsFrame() {
  const chosen = createMemo(() => chosenSection(settingsSections(), settingsAt()));
  return (
    <Show when={settingsAt() !== null}>
      <div
        class="settings"
        role="dialog"
        aria-label="Settings"
        ref={(el) => holdFocus(el, () => el.querySelector<HTMLElement>(".settings-nav .nav-item.active"))}
        onKeyDown={(e) => e.key === "Escape" && closeSettings()}
      >
        <nav class="settings-nav">
          <h2>Settings</h2>
          <For each={settingsSections()} fallback={<p class="quiet">Nothing to set yet.</p>}>
            {(s) => (
              <button
                class={chosen()?.id === s.id ? "nav-item active" : "nav-item"}
                aria-current={chosen()?.id === s.id ? "page" : undefined}
                onClick={() => openSettings(s.id)}
              >
                {s.title}
              </button>
            )}
          </For>
        </nav>
        <section class="settings-body">
          <header class="settings-head">
            <h2>{chosen()?.title ?? "Settings"}</h2>
            <button class="icon" aria-label="Close settings" onClick={closeSettings}>
              ×
            </button>
          </header>
          <Show when={chosen()}>
            {(s) => (
              <ErrorBoundary
                fallback={(error, reset) => (
                  <ErrorLine sentence="This page of Settings could not be shown: something in it failed. Retry builds it again." detail={sentenceOf(error)} testid="view-failed">
                    <button onClick={() => reset()}>Retry</button>
                  </ErrorLine>
                )}
              >
                <Dynamic component={s().component} />
              </ErrorBoundary>
            )}
          </Show>
        </section>
      </div>
    </Show>
  );
}
