// The needs-you inbox: everything that waits on the person, oldest first.
// It takes the focus when it opens; Escape closes it (from inside it, or
// from anywhere that has no Escape of its own) and gives the focus back.
import { For, Show, onCleanup, onMount } from "solid-js";
import { placeOf } from "../state/chords";
import { needs } from "../state/needs";
import { setInboxOpen } from "../state/route";
import { Shown } from "./Shown";
import { TargetView } from "./TargetParts";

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
  let box!: HTMLElement;
  const before = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const close = () => {
    const hadFocus = box.contains(document.activeElement);
    setInboxOpen(false);
    if (hadFocus && before?.isConnected) before.focus();
  };
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape" || e.defaultPrevented || e.isComposing) return;
    const inside = e.target instanceof Node && box.contains(e.target);
    if (!inside && (placeOf(e.target) !== "page" || document.querySelector(".modal-back, .settings[role=dialog]"))) return;
    e.preventDefault();
    close();
  };
  onMount(() => {
    window.addEventListener("keydown", onKey);
    onCleanup(() => window.removeEventListener("keydown", onKey));
    box.focus();
  });
  return (
    <aside class="inbox" aria-label="Needs you" tabindex="-1" ref={box}>
      <header class="inbox-head">
        <h2>Needs you</h2>
        <button class="icon" aria-label="Close" onClick={close}>
          ×
        </button>
      </header>
      <ul>
        <For each={needs.items} fallback={<li class="quiet">Nothing waits on you.</li>}>
          {(n) => (
            <li class={`need ${n.kind}`}>
              <button class="need-open" onClick={() => n.open?.()} disabled={!n.open}>
                <span class="badge">{KIND_LABEL[n.kind] ?? n.kind}</span>
                <span class="need-title"><Shown text={n.title} /></span>
                <Show when={n.target}>
                  {(t) => (
                    <span class="quiet need-target" data-testid="need-target">
                      Acts on <TargetView parts={t()} />
                    </span>
                  )}
                </Show>
                <Show when={n.detail}>
                  <span class="quiet need-detail"><Shown text={n.detail!} /></span>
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
