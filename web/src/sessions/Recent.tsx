// Claude Code conversations of this computer to resume: the most recent
// ones, or those whose id begins with what the person typed. Picking one
// fills the dialog's folder and resume id.
import { For, Show, createResource } from "solid-js";
import type { RecentConversation } from "../bridge/commands/surface";
import { findConversations, readRecentConversations } from "./reads";

// The id typed so far, when it is long enough to look conversations up by.
export function idPrefix(text: string): string | null {
  const t = text.trim().toLowerCase();
  return t.length >= 6 && /^[0-9a-f-]+$/.test(t) ? t : null;
}

function ago(updated: number | string): string {
  const t = typeof updated === "number" ? updated : Date.parse(updated);
  if (!t || Number.isNaN(t)) return "";
  const min = Math.round((Date.now() - t) / 60_000);
  if (min < 1) return "just now";
  if (min < 60) return `${min} min ago`;
  if (min < 48 * 60) return `${Math.round(min / 60)} h ago`;
  return new Date(t).toLocaleDateString([], { month: "short", day: "numeric" });
}

export function RecentConversations(props: { typed: string; onPick: (c: RecentConversation) => void }) {
  const [recent] = createResource(readRecentConversations);
  const [found] = createResource(
    () => idPrefix(props.typed),
    (prefix) => findConversations(props.typed, prefix),
  );
  const shown = () => (idPrefix(props.typed) ? (found() ?? []) : (recent() ?? []).slice(0, 8));
  return (
    <div class="recent-conversations" data-testid="recent-conversations">
      <div class="quiet">
        {idPrefix(props.typed) ? "Conversations with that id" : "Recent conversations"}
        <Show when={!shown().length}>: {recent.loading || found.loading ? "looking…" : "none found."}</Show>
      </div>
      <Show when={shown().length}>
        <ul>
          <For each={shown()}>
            {(c) => (
              <li>
                <button type="button" class="link" title={`${c.session_id}\n${c.cwd}`} onClick={() => props.onPick(c)}>
                  {c.title || c.session_id}
                </button>
                <span class="quiet recent-where">{c.cwd.split("/").filter(Boolean).pop() ?? c.cwd}</span>
                <span class="quiet">{ago(c.updated)}</span>
              </li>
            )}
          </For>
        </ul>
      </Show>
    </div>
  );
}
