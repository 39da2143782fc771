// The needs-you inbox: everything that waits on the person, oldest first.
import { For, Show } from "solid-js";
import { needs } from "../state/needs";
import { setInboxOpen } from "../state/route";

const KIND_LABEL: Record<string, string> = {
  permission: "Permission",
  question: "Question",
  secret: "Secret",
  overlap: "Overlap",
  team: "Team",
  terminal: "Terminal",
  plan: "Plan",
  unanswered: "Not answered",
};

export function NeedsInbox() {
  return (
    <aside class="inbox" aria-label="Needs you">
      <header class="inbox-head">
        <h2>Needs you</h2>
        <button class="icon" aria-label="Close" onClick={() => setInboxOpen(false)}>
          ×
        </button>
      </header>
      <ul>
        <For each={needs.items} fallback={<li class="quiet">Nothing waits on you.</li>}>
          {(n) => (
            <li class={`need ${n.kind}`}>
              <button class="need-open" onClick={() => n.open?.()} disabled={!n.open}>
                <span class="badge">{KIND_LABEL[n.kind] ?? n.kind}</span>
                <span class="need-title">{n.title}</span>
                <Show when={n.detail}>
                  <span class="quiet need-detail">{n.detail}</span>
                </Show>
              </button>
              <Show when={n.actions?.length}>
                <div class="need-actions">
                  <For each={n.actions}>
                    {(a) => (
                      <button class={a.primary ? "primary" : a.danger ? "danger" : ""} onClick={() => void a.run()}>
                        {a.label}
                      </button>
                    )}
                  </For>
                </div>
              </Show>
            </li>
          )}
        </For>
      </ul>
    </aside>
  );
}
