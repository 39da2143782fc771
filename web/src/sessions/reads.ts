// What the sidebar and the new-session dialog read of this computer: who
// holds each worktree, Claude Code's recent conversations and those an id
// begins with, and a project folder the person picks.
import { createSignal } from "solid-js";
import { invoke } from "../bridge";
import type { RecentConversation } from "../bridge/commands/surface";

export type Holder = { name: string; session: string; state: string; here: boolean };

// Who holds each worktree, looked up once a minute at most (rows come and
// go as the list scrolls).
const holders = new Map<string, { at: number; value: () => Holder | null }>();

export function holderOf(path: string, host?: string): () => Holder | null {
  const key = `${host ?? ""}:${path}`;
  const known = holders.get(key);
  if (known && Date.now() - known.at < 60_000) return known.value;
  const [value, setValue] = createSignal<Holder | null>(known?.value() ?? null);
  holders.set(key, { at: Date.now(), value });
  invoke("worktree_holder", host ? { path, host } : { path }).then(
    (h) => setValue(h ? { name: h.holder.name, session: h.holder.session, state: h.holder.state, here: h.here } : null),
    () => setValue(null),
  );
  return value;
}

// None found when they cannot be read.
export const readRecentConversations = () => invoke("recent_sessions").catch(() => [] as RecentConversation[]);
export const findConversations = (typed: string, prefix: string) => invoke("find_conversations", { ids: [typed.trim()], prefix }).catch(() => [] as RecentConversation[]);

// Null when the person closed the dialog without a folder.
export async function pickProjectFolder(): Promise<string | null> {
  const picked = await invoke("plugin:dialog|open", { directory: true, title: "Add a project folder" });
  const path = Array.isArray(picked) ? picked[0] : picked;
  return path || null;
}
