import { For } from "solid-js";
import { dismissToast, toasts } from "../state/toasts";

export function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      <For each={toasts.items}>
        {(t) => (
          <div class={`toast ${t.kind}`} role={t.kind === "error" ? "alert" : "status"}>
            <span>{t.text}</span>
            <button class="icon" aria-label="Dismiss" onClick={() => dismissToast(t.id)}>
              ×
            </button>
          </div>
        )}
      </For>
    </div>
  );
}
